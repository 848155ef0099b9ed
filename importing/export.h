// Downloads: all events as CSV, the XLSX import template and the JSON sample.
#pragma once
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vantelor {

// Writes every event as CSV to out, streaming from the statement; the active database by default.
void export_csv(std::ostream& out, const std::optional<std::filesystem::path>& db = std::nullopt);
std::string template_xlsx();
std::string sample_json();

}  // namespace vantelor
