// Hashes: open addressing over 2^(w-1) key/value pairs with an insertion-order list, so iteration
// follows first insertion (the storage is described in hash_table.h). The content hash and deep
// equality that keys are compared by are in equality.cpp.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/hash_table.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

// calloc leaves the pages of a large block untouched until they are used: runs of integer keys fill
// only part of a large table, and the rest never costs a page.
void allocate_hash_storage(int32_t w, uint32_t** order_list, void** data) {
  *order_list = static_cast<uint32_t*>(heap_calloc(hash_order_words(w), 4));
  void* block = heap_calloc(1, hash_data_bytes(w));
  if (!*order_list || !block) {
    free(*order_list);
    free(block);
    *order_list = nullptr;
    *data = nullptr;
    return;
  }
  advise_huge_pages(block, hash_data_bytes(w));
  if (w < LINE_ALIGNED_FROM_EXPONENT) {
    *data = block;
    return;
  }
  uintptr_t groups = (reinterpret_cast<uintptr_t>(block) + sizeof(void*) + CACHE_LINE - 1) & ~(CACHE_LINE - 1);
  reinterpret_cast<void**>(groups)[-1] = block;
  *data = reinterpret_cast<void*>(groups);
}

void free_hash_storage(int32_t w, uint32_t* order_list, void* data) {
  free(order_list);
  if (data) free(w < LINE_ALIGNED_FROM_EXPONENT ? data : static_cast<void**>(data)[-1]);
}

void clear_hash_storage(const HashView& h) {
  memset(h.order_list, 0, 4ull * hash_order_words(h.w));
  memset(h.groups, 0, hash_group_bytes(h.w));
}

// The first pair a key's probe looks at (see hash_table.h): for a flagged key word
// (2 × mix(content hash)) AND (2^w − 1), as a pair; for an integer its home.
static uint32_t first_pair(Heap* heap, const HashView& h, Value key) {
  if (!key.flag) return integer_home(key.payload, h.pairs());
  return ((2 * mix(hash_value(heap, key, NESTING_LIMIT))) & (h.words() - 1)) / 2;
}

static int32_t find_flagged_key(Heap* heap, const HashView& h, Value key) {
  uint32_t pairs = h.pairs();
  for (uint32_t p = first_pair(heap, h, key);; p = (p + 1) & (pairs - 1)) {
    if (!h.used(p)) return -1 - static_cast<int32_t>(p);
    if (!h.live(p)) continue;
    if (values_equal(heap, h.key(p), key, NESTING_LIMIT)) return static_cast<int32_t>(p);
  }
}

int32_t find_integer_key_past_home(const HashView& h, uint32_t payload, uint32_t p) {
  uint32_t pairs = h.pairs();
  uint32_t stride = integer_stride(payload, pairs);
  for (bool unused;;) {
    p = (p + stride) & (pairs - 1);
    if (holds_integer(h.group(p), HashView::place(p), payload, &unused)) return static_cast<int32_t>(p);
    if (unused) return -1 - static_cast<int32_t>(p);
  }
}

// Integer keys, the usual case, take the short probe without a call.
static inline int32_t find_pair(Heap* heap, const ObjectSlot* s, Value key) {
  HashView h = view_of(s);
  return key.flag == 0 ? find_integer_key(h, key.payload) : find_flagged_key(heap, h, key);
}

bool find_integer_value_past_home(const ObjectSlot* s, uint32_t payload, Value* out) {
  HashView h = view_of(s);
  int32_t p = find_integer_key_past_home(h, payload, integer_home(payload, h.pairs()));
  if (p < 0) return false;
  *out = h.value(static_cast<uint32_t>(p));
  return true;
}

bool find_flagged_value(Heap* heap, const ObjectSlot* s, Value key, Value* out) {
  HashView h = view_of(s);
  int32_t p = find_flagged_key(heap, h, key);
  if (p < 0) return false;
  *out = h.value(static_cast<uint32_t>(p));
  return true;
}

// Rehashing moves the live entries into fresh storage of exponent w + 1 (or w when enough entries
// were removed), keeping their order. Keys are distinct already, so each goes to the first unused
// pair of its probe; the order in which entries are placed does not matter for that, since a pair
// once used stays used. Two passes:
//  1. Integer keys at their home: with P old and P' fresh pairs, the fresh home of key x is
//     x AND (P' - 1), which is x's old pair p or p + P. Distinct old homes give distinct fresh homes,
//     and nothing else is placed yet, so each goes there without a probe. With consecutive keys this
//     is a walk through memory in order.
//  2. Only if pass 1 left some: every other live entry (flagged keys, integers past their home)
//     probes as an insertion would.
// Entry k of the fresh order list is written by whichever pass places the k-th live entry.
// Large tables miss the cache on every read and write, so each pass works a few entries ahead.
// A growth in which no entry moves (entries_stay_when_grown, below) skips both passes.
constexpr uint32_t REHASH_AHEAD = 8;
constexpr uint32_t FROM_RING = 2 * REHASH_AHEAD;  // the rings are indexed modulo their power of two

// Whether old pair `from` with bits `bits` and key word `key` is placed by pass 1.
static inline bool at_integer_home(uint32_t bits, uint32_t key, uint32_t from, uint32_t old_pairs) {
  return (bits & (PAIR_LIVE | PAIR_KEY_FLAG)) == PAIR_LIVE && integer_home(key, old_pairs) == from;
}

// Reads entries k .. k + n - 1 of the order list into `from` and fetches their old groups and the
// fresh groups they may go to in pass 1. Entries that follow each other in memory (consecutive keys
// inserted in order) need no fetching: the processor sees the stream by itself.
static void fetch_batch(const HashView& old, const HashView& fresh, uint32_t k, uint32_t n, uint32_t* from) {
  uint32_t scattered = 0;
  for (uint32_t i = 0; i < n; i++) {
    from[i] = old.order(static_cast<int32_t>(k + i));
    scattered |= i > 0 && from[i] - from[i - 1] > 2 * PAIRS_PER_GROUP;
  }
  if (!scattered) return;
  uint32_t grown = fresh.pairs() - old.pairs();  // P when growing, 0 when compacting
  for (uint32_t i = 0; i < n; i++) {
    __builtin_prefetch(old.group(from[i]));
    __builtin_prefetch(fresh.group(from[i]), 1);
    if (grown) __builtin_prefetch(fresh.group(from[i] + grown), 1);
  }
}

// Pass 1, in batches of REHASH_BATCH entries: the next batch is read and fetched while this one is
// placed. Returns the number of live entries it left for pass 2.
constexpr uint32_t REHASH_BATCH = 16;

static uint32_t place_integers_at_home(const HashView& old, const HashView& fresh, uint32_t inserted) {
  uint32_t old_pairs = old.pairs(), fresh_mask = fresh.pairs() - 1;
  uint32_t left = 0, count = 0;
  uint32_t batches[2][REHASH_BATCH];
  fetch_batch(old, fresh, 0, inserted < REHASH_BATCH ? inserted : REHASH_BATCH, batches[0]);
  for (uint32_t k = 0, b = 0; k < inserted; k += REHASH_BATCH, b ^= 1) {
    uint32_t n = inserted - k < REHASH_BATCH ? inserted - k : REHASH_BATCH;
    uint32_t next = k + n, next_n = inserted - next < REHASH_BATCH ? inserted - next : REHASH_BATCH;
    if (next_n > 0) fetch_batch(old, fresh, next, next_n, batches[b ^ 1]);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t from = batches[b][i];
      uint32_t q = group_number(from), j = from - PAIRS_PER_GROUP * q;
      const uint32_t* g = old.groups + GROUP_WORDS * q;
      uint32_t bits = (g[0] >> (4 * j)) & 15;
      if (!(bits & PAIR_LIVE)) continue;
      uint32_t key = g[GROUP_KEYS + j];
      count++;
      if (!at_integer_home(bits, key, from, old_pairs)) {
        left++;
        continue;
      }
      // Nothing is at the fresh home yet, so its bits are all clear.
      uint32_t value = g[GROUP_VALUES + j];
      uint32_t p = key & fresh_mask;
      if (p != from) {
        q = group_number(p);
        j = p - PAIRS_PER_GROUP * q;
      }
      uint32_t* f = fresh.groups + GROUP_WORDS * q;
      f[GROUP_KEYS + j] = key;
      f[GROUP_VALUES + j] = value;
      f[0] |= bits << (4 * j);
      fresh.append_order(static_cast<int32_t>(count - 1), p);
    }
  }
  return left;
}

// An entry of pass 2 on its way: its key and value words, its four pair bits (0 when pass 2 skips
// it) and where its probe starts.
struct MovingEntry {
  uint32_t key, value, bits, start;
};

static inline uint32_t fetch_old_pair(const HashView& old, uint32_t k) {
  uint32_t from = old.order(static_cast<int32_t>(k));
  __builtin_prefetch(old.group(from));
  return from;
}

static inline MovingEntry take_entry(Heap* heap, const HashView& old, const HashView& fresh, uint32_t from) {
  const uint32_t* g = old.group(from);
  uint32_t j = HashView::place(from);
  MovingEntry e{g[GROUP_KEYS + j], g[GROUP_VALUES + j], (g[0] >> (4 * j)) & 15, 0};
  if (e.bits & PAIR_LIVE) {
    e.start = e.bits & PAIR_KEY_FLAG ? first_pair(heap, fresh, Value{e.key, 1}) : integer_home(e.key, fresh.pairs());
    __builtin_prefetch(fresh.group(e.start), 1);
  }
  return e;
}

// The first unused pair of an entry's probe in a table without removals.
static inline uint32_t place_of(const HashView& fresh, const MovingEntry& e) {
  if (e.bits & PAIR_KEY_FLAG) return first_unused_pair(fresh, e.start);
  if (!fresh.used(e.start)) return e.start;
  return static_cast<uint32_t>(-1 - find_integer_key_past_home(fresh, e.key, e.start));
}

// Pass 2, in three stages a few entries apart: it reads the order list and fetches the old group of
// entry k + 2 × REHASH_AHEAD; it takes entry k + REHASH_AHEAD out of its old group (now at hand),
// works out where its probe starts and fetches that fresh group; and it places entry k.
static void place_the_rest(Heap* heap, const HashView& old, const HashView& fresh, uint32_t inserted) {
  uint32_t old_pairs = old.pairs();
  // The old pairs of entries k + REHASH_AHEAD .. k + FROM_RING - 1 and the taken entries k ..
  // k + REHASH_AHEAD - 1, at their index modulo the ring's size.
  uint32_t from_ring[FROM_RING];
  MovingEntry entry_ring[REHASH_AHEAD];
  uint32_t count = 0;
  for (uint32_t k = 0; k < FROM_RING && k < inserted; k++) from_ring[k] = fetch_old_pair(old, k);
  for (uint32_t k = 0; k < REHASH_AHEAD && k < inserted; k++)
    entry_ring[k] = take_entry(heap, old, fresh, from_ring[k]);
  for (uint32_t k = 0; k < inserted; k++) {
    const MovingEntry& e = entry_ring[k % REHASH_AHEAD];
    if (e.bits & PAIR_LIVE) {
      if (!at_integer_home(e.bits, e.key, from_ring[k % FROM_RING], old_pairs)) {
        uint32_t p = place_of(fresh, e);
        fresh.fill(p, e.key, e.value, e.bits);
        fresh.append_order(static_cast<int32_t>(count), p);
      }
      count++;
    }
    if (k + REHASH_AHEAD < inserted)
      entry_ring[k % REHASH_AHEAD] = take_entry(heap, old, fresh, from_ring[(k + REHASH_AHEAD) % FROM_RING]);
    if (k + FROM_RING < inserted) from_ring[k % FROM_RING] = fetch_old_pair(old, k + FROM_RING);
  }
}

// Growth where every entry stays at its pair: no removed entries, and every key an integer whose
// fresh home is the pair it sits at (x AND (2P - 1) = p, as with the keys 0 .. P - 1 in any order).
// The groups are then copied as they are and only the order list is rewritten with wider entries.
constexpr uint32_t GROUP_KEY_FLAGS = 0x01111111;  // PAIR_KEY_FLAG of the 7 pairs of a group word
constexpr uint32_t GROUP_LIVE_BITS = 0x08888888;  // PAIR_LIVE of the 7 pairs

static bool entries_stay_when_grown(const HashView& old) {
  uint32_t fresh_mask = 2 * old.pairs() - 1;
  const uint32_t* g = old.groups;
  for (uint32_t q = 0, n = hash_group_count(old.w); q < n; q++, g += GROUP_WORDS) {
    if (g[0] & GROUP_KEY_FLAGS) return false;
    for (uint32_t live = g[0] & GROUP_LIVE_BITS; live; live &= live - 1) {
      uint32_t j = static_cast<uint32_t>(__builtin_ctz(live)) / 4;
      if ((g[GROUP_KEYS + j] & fresh_mask) != PAIRS_PER_GROUP * q + j) return false;
    }
  }
  return true;
}

static void grow_in_place_order(const HashView& old, const HashView& fresh, uint32_t inserted) {
  memcpy(fresh.groups, old.groups, hash_group_bytes(old.w));
  for (uint32_t k = 0; k < inserted; k++)
    fresh.append_order(static_cast<int32_t>(k), old.order(static_cast<int32_t>(k)));
}

// Fresh, empty storage of 2^w pairs seen as a view; `data` is the block to free it by. False when
// memory runs out.
static bool allocate_view(int32_t w, HashView* fresh, void** data) {
  *fresh = HashView{nullptr, nullptr, w};
  allocate_hash_storage(w, &fresh->order_list, data);
  if (!fresh->order_list) return false;
  fresh->groups = static_cast<uint32_t*>(*data);
  return true;
}

static int32_t rehash(Heap* heap, ObjectSlot* s) {
  int32_t w = s->capacity;
  int32_t next_w = s->length >= (1 << w) / 4 ? w + 1 : w;
  if (next_w >= MAX_HASH_EXPONENT || storage_bytes(static_cast<int64_t>(hash_data_bytes(next_w)), 1) < 0)
    return ERROR_OUT_OF_MEMORY;
  HashView old = view_of(s);
  void* fresh_data = nullptr;
  HashView fresh;
  if (!allocate_view(next_w, &fresh, &fresh_data)) return ERROR_OUT_OF_MEMORY;
  uint32_t inserted = static_cast<uint32_t>(s->code);
  if (next_w == w + 1 && s->length == s->code && entries_stay_when_grown(old)) {
    grow_in_place_order(old, fresh, inserted);
  } else if (place_integers_at_home(old, fresh, inserted) > 0) {
    place_the_rest(heap, old, fresh, inserted);
  }
  heap->size += hash_storage_bytes(next_w) - hash_storage_bytes(w);
  free_hash_storage(w, s->bitmap, s->data);
  s->bitmap = fresh.order_list;
  s->data = fresh_data;
  s->capacity = next_w;
  s->code = s->length;
  return 0;
}

uint32_t make_hash_object(Heap* heap) {
  uint32_t index = allocate_object(heap, 0, 3);
  if (!index) return 0;
  ObjectSlot* s = &heap->slots[index];
  clear_hash_storage(view_of(s));
  return index;
}

Value create_hash(Heap* heap) {
  uint32_t index = make_hash_object(heap);
  return index && root_new_object(heap, index) ? make_ref(index) : make_int(0);
}

int32_t get_hash_value(Heap* heap, Value hash, Value key, Value* out) {
  *out = make_int(0);
  ObjectSlot* s = hash_slot(heap, hash);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  int32_t p = find_pair(heap, s, normalize(key));
  if (p < 0) return ERROR_HASH_KEY_NOT_FOUND;
  *out = view_of(s).value(static_cast<uint32_t>(p));
  return 0;
}

// Stores under an integer key past the fast case of store_integer_key_at_home.
static void set_integer_key(ObjectSlot* s, uint32_t key, Value value) {
  if (store_integer_key_at_home(s, key, value)) return;
  HashView h = view_of(s);
  int32_t at = find_integer_key(h, key);
  if (at >= 0) {
    h.set_value(static_cast<uint32_t>(at), value);
    return;
  }
  uint32_t p = static_cast<uint32_t>(-1 - at);
  h.fill(p, Value{key, 0}, value);
  h.append_order(s->code, p);
  s->code++;
  s->length++;
}

int32_t set_hash_value(Heap* heap, Value hash, Value key, Value value) {
  key = normalize(key);
  value = normalize(value);
  ObjectSlot* s = hash_slot(heap, hash);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (hash_is_full(s)) {
    if (int32_t rc = rehash(heap, s)) return rc;
  }
  if (!key.flag) {
    set_integer_key(s, key.payload, value);
    return 0;
  }
  HashView h = view_of(s);
  int32_t p = find_flagged_key(heap, h, key);
  if (p >= 0) {
    h.set_value(static_cast<uint32_t>(p), value);
    return 0;
  }
  uint32_t pair = static_cast<uint32_t>(-1 - p);
  h.append_order(s->code, pair);
  h.fill(pair, key, value);
  s->code++;
  s->length++;
  return 0;
}

int32_t remove_hash_value(Heap* heap, Value hash, Value key, Value* removed) {
  if (removed) *removed = make_int(0);
  ObjectSlot* s = hash_slot(heap, hash);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  int32_t p = find_pair(heap, s, normalize(key));
  if (p < 0) return ERROR_HASH_KEY_NOT_FOUND;
  HashView h = view_of(s);
  uint32_t pair = static_cast<uint32_t>(p);
  if (removed) *removed = h.value(pair);
  h.empty(pair);
  s->length--;
  return 0;
}

int32_t clear_hash(Heap* heap, Value hash) {
  ObjectSlot* s = hash_slot(heap, hash);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  clear_hash_storage(view_of(s));
  s->length = 0;
  s->code = 0;
  return 0;
}

int32_t next_hash_entry(Heap* heap, Value hash, int32_t* cursor, Value* key, Value* value) {
  ObjectSlot* s = hash_slot(heap, hash);
  if (!s) return 0;
  HashView h = view_of(s);
  while (*cursor >= 0 && *cursor < s->code) {
    uint32_t p = h.order((*cursor)++);
    if (!h.live(p)) continue;
    *key = h.key(p);
    *value = h.value(p);
    return 1;
  }
  return 0;
}

}  // namespace zel

// ---- Primitives of the hash natives ---------------------------------------------------------------
namespace zel {

int32_t rehash_hash_in_place(Heap* heap, ObjectSlot* hash) { return rehash(heap, hash); }

// ---- Hashes read before their keys are complete ---------------------------------------------------
// Unplaced, the k-th entry lies at pair k; growing keeps that.
static int32_t grow_unplaced(Heap* heap, ObjectSlot* s) {
  int32_t w = s->capacity + 1;
  if (w >= MAX_HASH_EXPONENT || storage_bytes(static_cast<int64_t>(hash_data_bytes(w)), 1) < 0)
    return ERROR_OUT_OF_MEMORY;
  HashView old = view_of(s);
  void* fresh_data = nullptr;
  HashView fresh;
  if (!allocate_view(w, &fresh, &fresh_data)) return ERROR_OUT_OF_MEMORY;
  for (int32_t k = 0; k < s->code; k++) {
    uint32_t p = static_cast<uint32_t>(k);
    fresh.fill(p, old.key(p), old.value(p));
    fresh.append_order(k, p);
  }
  heap->size += hash_storage_bytes(w) - hash_storage_bytes(w - 1);
  free_hash_storage(w - 1, s->bitmap, s->data);
  s->bitmap = fresh.order_list;
  s->data = fresh_data;
  s->capacity = w;
  return 0;
}

int32_t append_unplaced_hash_entry(Heap* heap, ObjectSlot* s, Value key, Value value) {
  if (s->code >= (1 << s->capacity) / 4) {
    if (int32_t rc = grow_unplaced(heap, s)) return rc;
  }
  HashView h = view_of(s);
  uint32_t pair = static_cast<uint32_t>(s->code);
  h.append_order(s->code, pair);
  h.fill(pair, normalize(key), normalize(value));
  s->code++;
  s->length++;
  return 0;
}

int32_t place_hash_entries(Heap* heap, ObjectSlot* s) {
  HashView old = view_of(s);
  void* fresh_data = nullptr;
  HashView fresh;
  if (!allocate_view(s->capacity, &fresh, &fresh_data)) return ERROR_OUT_OF_MEMORY;
  for (int32_t k = 0; k < s->code; k++) {
    uint32_t from = old.order(k);
    Value key = old.key(from);
    int32_t at = key.flag ? -1 - static_cast<int32_t>(first_unused_pair(fresh, first_pair(heap, fresh, key)))
                          : find_integer_key(fresh, key.payload);
    if (at >= 0) {  // an integer key met twice
      free_hash_storage(s->capacity, fresh.order_list, fresh_data);
      return ERROR_BAD_FORMAT;
    }
    uint32_t p = static_cast<uint32_t>(-1 - at);
    fresh.fill(p, key, old.value(from));
    fresh.append_order(k, p);
  }
  free_hash_storage(s->capacity, s->bitmap, s->data);
  s->bitmap = fresh.order_list;
  s->data = fresh_data;
  return 0;
}

int32_t hash_keys_distinct(Heap* heap, const ObjectSlot* s) {
  HashView h = view_of(s);
  bool each_found_itself = true;
  for (int32_t k = 0; k < s->code; k++) {
    uint32_t p = h.order(k);
    if (!h.live(p)) continue;
    int32_t found = find_pair(heap, s, h.key(p));
    if (found >= 0 && static_cast<uint32_t>(found) != p) return 0;
    if (found < 0) each_found_itself = false;
  }
  return each_found_itself ? 1 : -1;
}

}  // namespace zel
