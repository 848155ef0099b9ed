// Failures of the disk under the store, told apart from the rest: a full disk is answered with a
// message of its own, and no text of the file system or of SQLite (paths of this machine, SQLite's
// internals) reaches a client; those go to standard error.
#pragma once
#include <stdexcept>
#include <string>

namespace vantelor {

inline constexpr const char* kDiskFullMessage = "Недостаточно места на диске для этой операции";
inline constexpr const char* kStorageFailedMessage =
    "Не удалось выполнить операцию с файлами данных; подробности записаны в журнал сервера";

// Thrown where our own code finds the disk full (a write that came up short).
class DiskFullError : public std::runtime_error {
 public:
  DiskFullError() : std::runtime_error(kDiskFullMessage) {}
};

// True for SQLITE_FULL, ENOSPC and EDQUOT, from SQLite, the file system library or our own code.
bool is_disk_full(const std::exception& error);
// True for an error of SQLite or of the file system, whose text may name files or SQLite's
// internals.
bool is_storage_error(const std::exception& error);
// Writes "<what>: <error text>" to standard error, one line.
void log_storage_error(const std::string& what, const std::exception& error);

}  // namespace vantelor
