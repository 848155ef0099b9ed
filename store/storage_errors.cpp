// Telling a full disk from the other failures of the store.
#include "store/storage_errors.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

namespace vantelor {

// The checks go by dynamic type, so the error has to arrive by reference with its own type kept; a
// copy sliced down to std::exception would answer false.
bool is_disk_full(const std::exception& error) {
  if (dynamic_cast<const DiskFullError*>(&error)) return true;
  // SQLite keeps the primary code in the low byte of an extended result code, so the mask lets
  // both forms match.
  if (const auto* e = dynamic_cast<const SQLite::Exception*>(&error)) return (e->getErrorCode() & 0xff) == SQLITE_FULL;
  if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& c = e->code();
    // EDQUOT is compared by its number, and only in the two categories whose values are errno
    // numbers.
    return c == std::errc::no_space_on_device || (c.category() == std::generic_category() && c.value() == EDQUOT) ||
           (c.category() == std::system_category() && (c.value() == ENOSPC || c.value() == EDQUOT));
  }
  return false;
}

bool is_storage_error(const std::exception& error) {
  return dynamic_cast<const DiskFullError*>(&error) || dynamic_cast<const SQLite::Exception*>(&error) ||
         dynamic_cast<const std::filesystem::filesystem_error*>(&error);
}

void log_storage_error(const std::string& what, const std::exception& error) {
  static std::mutex mutex;
  // The lock keeps lines from concurrent threads from mixing.
  std::lock_guard lock(mutex);
  std::cerr << what << ": " << error.what() << std::endl;
}

}  // namespace vantelor
