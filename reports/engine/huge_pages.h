// Memory for arrays of many rows: blocks of a megabyte or more are laid on 2 MiB pages, so that
// filling an array of a few hundred thousand rows takes a few page faults, not thousands (each
// costs microseconds on a virtual machine). Smaller blocks come from malloc as usual.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace vantelor {

inline void* huge_page_allocate(size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= kHuge / 2) {
    const size_t n = (bytes + kHuge - 1) & ~(kHuge - 1);  // aligned_alloc wants whole multiples
    p = std::aligned_alloc(kHuge, n);
    if (p) madvise(p, n, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

template <class T>
struct HugePageAllocator {
  using value_type = T;  // NOLINT(readability-identifier-naming): named by the allocator requirements
  HugePageAllocator() = default;
  template <class U>
  explicit HugePageAllocator(const HugePageAllocator<U>&) {}
  // T may itself be a pointer (a column of row pointers): its size is the element's.
  T* allocate(size_t n) {
    return static_cast<T*>(huge_page_allocate(n * sizeof(T)));  // NOLINT(bugprone-sizeof-expression)
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using Column = std::vector<T, HugePageAllocator<T>>;

}  // namespace vantelor
