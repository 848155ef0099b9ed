// A commit's progress, polled by the wizard, and the way to cancel it: the rows are counted as the
// reader hands them to the import, and a cancelled commit stops at its next row, so that its
// transaction is rolled back and the staged file is put back, still committable.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "importing/readers.h"

namespace vantelor {

// Raised at the next row of a cancelled commit.
struct ImportCancelled : std::runtime_error {
  ImportCancelled() : std::runtime_error("Загрузка отменена") {}
};

// Registers a commit under its token for as long as it lives.
class CommitWatch {
 public:
  // rows_total: the rows of the file, when the preview counted them.
  CommitWatch(const std::string& token, const std::string& owner, std::optional<int64_t> rows_total);
  ~CommitWatch();
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  // h with each row counted first, and refused by ImportCancelled once the commit is cancelled.
  RowHandlers wrap(const RowHandlers& h);

  struct State {
    std::string owner;
    std::optional<int64_t> rows_total;
    std::chrono::steady_clock::time_point started;
    std::atomic<int64_t> rows_done{0};
    std::atomic<bool> cancel{false};
  };

 private:
  std::string token_;
  std::shared_ptr<State> state_;
};

// {ok, running, rows_done, rows_total, rows_per_sec, seconds_left, elapsed_sec}; running false
// (and the counts zero) when no commit of this owner runs under the token.
json::object commit_progress(const std::string& token, const std::string& owner);
// Asks the owner's running commit to stop; false when none runs under the token.
bool cancel_commit(const std::string& token, const std::string& owner);

}  // namespace vantelor
