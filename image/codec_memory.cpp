// The PNG codec's allocator: the plain C allocator behind the failure countdown of codec_memory.h.
#include "image/codec_memory.h"

#include <cstdlib>

namespace zel {

thread_local int64_t codec_allocations_until_failure = -1;

void fail_codec_allocation_after(int64_t count) { codec_allocations_until_failure = count; }

void* codec_malloc(size_t bytes) { return codec_allocation_fails() ? nullptr : malloc(bytes); }
void* codec_calloc(size_t count, size_t bytes) { return codec_allocation_fails() ? nullptr : calloc(count, bytes); }
void* codec_realloc(void* block, size_t bytes) { return codec_allocation_fails() ? nullptr : realloc(block, bytes); }

}  // namespace zel
