// Running commits by token. The counts are atomics that the commit's own thread writes and the
// polling requests read; nothing here waits for the commit.
#include "importing/progress.h"

#include <map>
#include <mutex>

namespace vantelor {

namespace {

// Keeps a table from token to shared commit state, so that other threads can watch or cancel a
// commit. A CommitWatch enters its state on construction and removes it on destruction, and the
// handlers from wrap update it for each row. The mutex guards the table alone; a caller of find
// holds its own shared pointer, so the state outlives its removal.
std::mutex g_mutex;
std::map<std::string, std::shared_ptr<CommitWatch::State>> g_running;

std::shared_ptr<CommitWatch::State> find(const std::string& token, const std::string& owner) {
  std::lock_guard lock(g_mutex);
  auto it = g_running.find(token);
  if (it == g_running.end() || it->second->owner != owner) return nullptr;
  return it->second;
}

}  // namespace

CommitWatch::CommitWatch(const std::string& token, const std::string& owner, std::optional<int64_t> rows_total)
    : token_(token), state_(std::make_shared<State>()) {
  // These plain fields are filled before the state enters the table and are not changed
  // afterwards, so pollers read them without the lock.
  state_->owner = owner;
  state_->rows_total = rows_total;
  state_->started = std::chrono::steady_clock::now();
  std::lock_guard lock(g_mutex);
  g_running[token_] = state_;
}

CommitWatch::~CommitWatch() {
  std::lock_guard lock(g_mutex);
  auto it = g_running.find(token_);
  // A later watch under the same token replaces the entry; comparing states keeps the older watch
  // from removing the newer one.
  if (it != g_running.end() && it->second == state_) g_running.erase(it);
}

RowHandlers CommitWatch::wrap(const RowHandlers& h) {
  std::shared_ptr<State> s = state_;
  return RowHandlers{h.headers,
                     [s, h](const RowView& row) {
                       if (s->cancel.load(std::memory_order_relaxed)) throw ImportCancelled();
                       h.row(row);
                       // Counted after h.row returns, so a row whose handler throws is left out.
                       s->rows_done.fetch_add(1, std::memory_order_relaxed);
                     },
                     h.stop};
}

json::object commit_progress(const std::string& token, const std::string& owner) {
  json::object out{{"ok", true}, {"running", false}};
  std::shared_ptr<CommitWatch::State> s = find(token, owner);
  const int64_t done = s ? s->rows_done.load() : 0;
  const double elapsed = s ? std::chrono::duration<double>(std::chrono::steady_clock::now() - s->started).count() : 0.0;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  out["running"] = s != nullptr;
  out["cancelling"] = s && s->cancel.load();
  out["rows_done"] = done;
  out["rows_total"] = s && s->rows_total ? json::value(*s->rows_total) : json::value(nullptr);
  out["rows_per_sec"] = static_cast<int64_t>(rate);
  json::value left = nullptr;
  // Uses the average rate since the start: 5000 of 20000 rows in 10 seconds gives 500 per second
  // and 30 seconds left. It stays null while the total is unknown or no row is done.
  if (s && s->rows_total && rate > 0) left = std::max(0.0, static_cast<double>(*s->rows_total - done) / rate);
  out["seconds_left"] = left;
  out["elapsed_sec"] = elapsed;
  return out;
}

bool cancel_commit(const std::string& token, const std::string& owner) {
  std::shared_ptr<CommitWatch::State> s = find(token, owner);
  if (!s) return false;
  // This just records the request; the commit's thread sees it when its next row arrives.
  s->cancel = true;
  return true;
}

}  // namespace vantelor
