// Checked allocation for everything a script can size. All heap storage goes through these so that
// tests can make the n-th allocation fail and check that every operation fails cleanly.
#include <atomic>
#include <cstdlib>
#include <cstring>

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

char* heap_strdup(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(heap_malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

}  // namespace zel
