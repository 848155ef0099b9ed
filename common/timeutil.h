// Local wall-clock time helpers.
#pragma once
#include <ctime>
#include <string>

// "YYYY-MM-DD HH:MM:SS" of the current local time.
std::string now_local_text();
// Current local time as 20 digits: year, month, day, hour, minute, second, microsecond.
std::string now_local_stamp();
// Current time in the HTTP date format ("Tue, 15 Dec 2026 02:43:19 GMT").
std::string http_date_now();
// Local time for the access log ("15/Dec/2026 02:43:19").
std::string log_time_now();
