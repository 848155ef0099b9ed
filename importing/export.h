// Downloads: all events as CSV, the XLSX import template and the JSON sample.
#pragma once
#include <ostream>
#include <string>

// Writes every event as CSV to out, streaming from the statement.
void export_csv(std::ostream& out);
std::string template_xlsx();
std::string sample_json();
