// Checked allocation for everything a script can size, and the one way buffers grow. All heap storage
// goes through these so that tests can make the n-th allocation fail and check that every operation
// fails cleanly.
#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "runtime/heap/heap_internal.h"

namespace zel {

// Allocations left before one fails; negative means never.
static std::atomic<int64_t> allocations_until_failure{-1};

void fail_allocation_after(int64_t count) { allocations_until_failure.store(count); }

static bool allocation_fails() {
  if (allocations_until_failure.load(std::memory_order_relaxed) < 0) return false;
  return allocations_until_failure.fetch_sub(1) == 0;
}

void* heap_malloc(size_t bytes) { return allocation_fails() ? nullptr : malloc(bytes); }
void* heap_calloc(size_t count, size_t bytes) { return allocation_fails() ? nullptr : calloc(count, bytes); }
void* heap_realloc(void* p, size_t bytes) { return allocation_fails() ? nullptr : realloc(p, bytes); }

constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;

void advise_huge_pages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(HUGE_PAGE - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

char* heap_strdup(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(heap_malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

int64_t grown_capacity(int64_t capacity, int64_t needed, Growth growth) {
  if (needed <= capacity) return capacity;
  if (needed > growth.limit) return -1;
  int64_t grown = capacity > 0 ? capacity : growth.first;
  while (grown < needed) grown *= 2;
  if (grown <= growth.limit) return grown;
  return growth.clamp ? growth.limit : -1;
}

int32_t grow_buffer(void** buffer, int32_t* capacity, int64_t needed, int64_t item_bytes, Growth growth) {
  int64_t grown = grown_capacity(*capacity, needed, growth);
  if (grown < 0) return ERROR_OUT_OF_MEMORY;
  if (grown == *capacity) return 0;
  int64_t bytes = storage_bytes(grown, item_bytes);
  if (bytes < 0) return ERROR_OUT_OF_MEMORY;
  void* p = heap_realloc(*buffer, static_cast<size_t>(bytes));
  if (!p) return ERROR_OUT_OF_MEMORY;
  *buffer = p;
  *capacity = static_cast<int32_t>(grown);
  return 0;
}

}  // namespace zel
