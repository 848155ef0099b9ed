// Results that several reports work out from the same selection, kept with the snapshot.
//
// A page asks for all its cards at once, and several cards' answers come from one pass over the
// same rows. The first request of a selection makes that pass; the requests that ask while it
// runs wait for it instead of making it again; it is kept for the few selections asked last.
// The memo lives in the snapshot, so a new state of the store starts with an empty one.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vantelor {

class SelectionMemo {
 public:
  using Value = std::shared_ptr<const void>;

  // The value kept under key, made by make() when there is none. What make() throws reaches
  // every request that waited for it, and nothing is kept: the next request makes it again.
  template <class Make>
  Value get(const std::string& key, Make&& make) {
    std::promise<Value> promise;
    std::shared_future<Value> value;
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_)
        if (e.key == key) value = e.value;
      if (!value.valid()) {
        value = promise.get_future().share();
        id = ++made_;
        entries_.push_back(Entry{key, value, id});
        if (entries_.size() > kKept) entries_.pop_front();
      }
    }
    if (id == 0) return value.get();  // made or in the making by another request
    try {
      promise.set_value(make());
    } catch (...) {
      promise.set_exception(std::current_exception());
      forget(id);
    }
    return value.get();
  }

  // Forgets every value (benchmarks time the making).
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr size_t kKept = 8;
  struct Entry {
    std::string key;
    std::shared_future<Value> value;
    uint64_t id = 0;
  };

  void forget(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  }

  std::mutex mutex_;
  std::deque<Entry> entries_;  // the latest last
  uint64_t made_ = 0;
};

}  // namespace vantelor
