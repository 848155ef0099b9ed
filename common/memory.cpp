/*
 * Sets glibc's mallopt limits for mapping, trimming and arena count.
 */
#include "common/memory.h"

#include <malloc.h>

namespace vantelor {

void set_malloc_policy() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace vantelor
