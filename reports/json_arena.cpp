/*
 * Provides JSON storage that carves allocations one after another out of large blocks meant for
 * huge pages. Single deallocations do nothing; the blocks are freed together when the last
 * storage_ptr to the arena goes. The cursor moves without a lock, so one arena must not be
 * allocated from by several threads at once.
 */
#include "reports/json_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

class HugePageArena final : public json::memory_resource {
 public:
  ~HugePageArena() override {
    for (void* b : blocks_) std::free(b);
  }

 private:
  void* do_allocate(size_t n, size_t align) override {
    // Bytes needed to reach the next multiple of align: an address 5 past a multiple of 8 needs 3.
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (n + pad > left_) {
      // Rounds up to whole huge pages, so a 3 MiB request takes at least 4 MiB. What is left of
      // the previous block is abandoned.
      size_t size = std::max(next_, (n + align + kHugePage - 1) & ~(kHugePage - 1));
      void* b = std::aligned_alloc(kHugePage, size);
      if (!b) throw std::bad_alloc();
      blocks_.push_back(b);
      // Only a hint: if the kernel declines it, the block works on ordinary pages, so the result
      // is not checked.
      madvise(b, size, MADV_HUGEPAGE);
      cur_ = static_cast<char*>(b);
      left_ = size;
      // Block sizes double from 2 MiB up to 32 MiB; a larger single request still gets a block of
      // its own size.
      next_ = std::min(next_ * 2, kMaxBlock);
      pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    }
    void* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}  // all at once, in the destructor
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  static constexpr size_t kMaxBlock = 16 * kHugePage;
  std::vector<void*> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_ = kHugePage;
};

}  // namespace

// Values on the arena need no destruction walk: their memory goes with the arena.
template <>
struct boost::json::is_deallocate_trivial<HugePageArena> {
  static constexpr bool value = true;
};

json::storage_ptr json_arena() { return json::make_shared_resource<HugePageArena>(); }
