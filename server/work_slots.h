// The few work slots that every report, import and store change shares.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace vantelor {

// Work on the store or on an upload runs in one of a few slots, taken in arrival order: a crowd
// of requests queues here instead of computing all at once (each report holds its rows in
// memory, each import its file, each login a password hash's work area) and instead of holding
// SQLite's read locks long enough to starve a writer past its busy timeout. Sending the answer
// holds no slot, so a client that reads slowly delays nobody.
class WorkSlots {
 public:
  explicit WorkSlots(uint64_t slots) : slots_(slots) {}
  template <class F>
  auto run(F&& f) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t ticket = next_ticket_++;
      if (ticket >= released_ + slots_) {
        // each waiter is woken alone, when its turn comes
        std::condition_variable turn;
        waiting_[ticket] = &turn;
        turn.wait(lock, [&] { return ticket < released_ + slots_; });
        waiting_.erase(ticket);
      }
    }
    struct Release {
      WorkSlots& w;
      ~Release() {
        std::lock_guard<std::mutex> lock(w.mutex_);
        ++w.released_;
        auto next = w.waiting_.find(w.released_ + w.slots_ - 1);
        if (next != w.waiting_.end()) next->second->notify_one();
      }
    } release{*this};
    return f();
  }

 private:
  std::mutex mutex_;
  const uint64_t slots_;
  uint64_t next_ticket_ = 0;
  uint64_t released_ = 0;
  std::map<uint64_t, std::condition_variable*> waiting_;
};

// The server's slots: twice the cores, at least four.
WorkSlots& work_slots();

// f's result, computed in a work slot.
template <class F>
auto in_slot(F&& f) {
  return work_slots().run(std::forward<F>(f));
}

}  // namespace vantelor
