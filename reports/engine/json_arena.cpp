#include "reports/engine/json_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vantelor {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBlock = 4 * kHugePage;
// Blocks kept for the next answer: memory already faulted in costs nothing to reuse, while a
// fresh block costs page faults again. At most this many stay between answers.
constexpr size_t kKeptBlocks = 6;

// Free blocks of kBlock bytes; never destroyed, so that an answer freed late at exit finds it.
struct Pool {
  std::mutex mutex;
  std::vector<void*> blocks;
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void* take_block() {
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (!p.blocks.empty()) {
      void* b = p.blocks.back();
      p.blocks.pop_back();
      return b;
    }
  }
  void* b = std::aligned_alloc(kHugePage, kBlock);
  if (!b) throw std::bad_alloc();
  madvise(b, kBlock, MADV_HUGEPAGE);
  return b;
}

void give_back(const std::vector<void*>& blocks) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  for (void* b : blocks)
    if (p.blocks.size() < kKeptBlocks)
      p.blocks.push_back(b);
    else
      std::free(b);
}

class HugePageArena final : public json::memory_resource {
 public:
  ~HugePageArena() override {
    give_back(blocks_);
    for (void* b : own_) std::free(b);
  }

 private:
  void* do_allocate(size_t n, size_t align) override {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (n + pad > left_) {
      if (n + align > kBlock / 4) {  // a big piece gets memory of its own
        void* b = std::aligned_alloc(align < 16 ? 16 : align, (n + 15) & ~size_t{15});
        if (!b) throw std::bad_alloc();
        own_.push_back(b);
        return b;
      }
      blocks_.push_back(take_block());
      cur_ = static_cast<char*>(blocks_.back());
      left_ = kBlock;
      pad = 0;
    }
    void* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}  // all at once, in the destructor
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<void*> blocks_, own_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

json::storage_ptr json_arena() { return json::make_shared_resource<HugePageArena>(); }

}  // namespace vantelor
