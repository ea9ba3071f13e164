// The PNG codec's one allocator: malloc, calloc and realloc behind a per-thread countdown that tests
// set to make the n-th allocation fail. Blocks are released with plain free, so buffers the codec
// hands out (pixels, files) need nothing special.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Allocations this thread may still make before one fails; negative (the default) means never.
extern thread_local int64_t codec_allocations_until_failure;

// Makes the allocation after the next `count` ones fail on this thread; negative turns that off.
void fail_codec_allocation_after(int64_t count);

// True when the failure the countdown asks for is due now. Inline so that the common case is one
// thread-local load and a branch.
inline bool codec_allocation_fails() {
  if (codec_allocations_until_failure < 0) return false;
  return codec_allocations_until_failure-- == 0;
}

void* codec_malloc(size_t bytes);
void* codec_calloc(size_t count, size_t bytes);
void* codec_realloc(void* block, size_t bytes);

}  // namespace zel
