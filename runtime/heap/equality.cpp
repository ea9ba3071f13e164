// Content hashing and deep equality, the two walks keys are located and compared by. Both follow
// shared structure as if it were copied, within the nesting limit. Small values take the plain walk;
// one that visits many containers is walked again with a memo of what each (object, depth) hashed to
// and each (object, object, depth) compared to, so its cost follows the distinct objects involved
// while the answer stays the plain walk's.
#include <cstdlib>

#include "runtime/heap/hash_table.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

namespace {

// Containers the plain walk of one outermost call may visit before the memo takes over.
constexpr int64_t PLAIN_VISITS = 2048;
// Containers one walk may be inside at once. Hash lookups inside a comparison start again at the
// nesting limit, so keys that are hashes whose keys are hashes nest further; past this the walk
// answers as at the nesting limit, which also keeps the native stack safe.
constexpr int32_t NESTING_BOUND = 1000;

enum MemoKind : uint8_t { MEMO_EMPTY = 0, MEMO_HASH = 1, MEMO_EQUAL = 2 };
enum MemoState : uint8_t { MEMO_BUSY = 1, MEMO_DONE = 2 };

struct MemoEntry {
  uint32_t a;
  uint32_t b;
  uint16_t depth;
  uint8_t kind;
  uint8_t state;
  uint32_t result;
};

}  // namespace

// The state of one outermost hash or comparison, shared by the calls nested in it (hash lookups made
// while comparing hashes). The heap does not change while it runs.
struct ComparisonRun {
  int64_t visits_left;  // plain walk: below 0 means it gave up and its answer is not used
  bool memoized;
  int32_t nesting;
  MemoEntry* entries;  // open addressing, a power of two of entries, at most half full
  uint32_t capacity;
  uint32_t count;
};

namespace {

uint32_t memo_slot(uint32_t a, uint32_t b, int32_t depth, uint8_t kind) {
  return mix(a * 0x9E3779B1u ^ mix(b + static_cast<uint32_t>(depth) * 64 + kind));
}

MemoEntry* find_entry(ComparisonRun* run, uint32_t a, uint32_t b, int32_t depth, uint8_t kind) {
  if (!run->entries) return nullptr;
  uint32_t mask = run->capacity - 1;
  for (uint32_t i = memo_slot(a, b, depth, kind) & mask;; i = (i + 1) & mask) {
    MemoEntry* e = &run->entries[i];
    if (e->kind == MEMO_EMPTY) return nullptr;
    if (e->kind == kind && e->a == a && e->b == b && e->depth == depth) return e;
  }
}

bool grow_memo(ComparisonRun* run) {
  uint32_t capacity = run->capacity ? run->capacity * 2 : 1024;
  if (capacity > (1u << 28)) return false;
  MemoEntry* fresh = static_cast<MemoEntry*>(heap_calloc(capacity, sizeof(MemoEntry)));
  if (!fresh) return false;
  for (uint32_t i = 0; i < run->capacity; i++) {
    const MemoEntry& e = run->entries[i];
    if (e.kind == MEMO_EMPTY) continue;
    uint32_t j = memo_slot(e.a, e.b, e.depth, e.kind) & (capacity - 1);
    while (fresh[j].kind != MEMO_EMPTY) j = (j + 1) & (capacity - 1);
    fresh[j] = e;
  }
  free(run->entries);
  run->entries = fresh;
  run->capacity = capacity;
  return true;
}

// Records (a, b, depth) as being worked out. False when the memo cannot grow: the walk then goes on
// without remembering, which is slower but gives the same answer.
bool start_entry(ComparisonRun* run, uint32_t a, uint32_t b, int32_t depth, uint8_t kind) {
  if (2 * (run->count + 1) > run->capacity && !grow_memo(run)) return false;
  uint32_t mask = run->capacity - 1;
  uint32_t i = memo_slot(a, b, depth, kind) & mask;
  while (run->entries[i].kind != MEMO_EMPTY) i = (i + 1) & mask;
  run->entries[i] = MemoEntry{a, b, static_cast<uint16_t>(depth), kind, MEMO_BUSY, 0};
  run->count++;
  return true;
}

void finish_entry(ComparisonRun* run, uint32_t a, uint32_t b, int32_t depth, uint8_t kind, uint32_t result) {
  if (MemoEntry* e = find_entry(run, a, b, depth, kind)) {
    e->state = MEMO_DONE;
    e->result = result;
  }
}

// Counts a container visit; false when the walk must answer as at the nesting limit (or, for the
// plain walk, has given up).
bool enter(ComparisonRun* run) {
  if (!run->memoized && --run->visits_left < 0) return false;
  if (run->nesting >= NESTING_BOUND) {
    if (!run->memoized) run->visits_left = -1;  // the memoized walk will answer this exactly
    return false;
  }
  run->nesting++;
  return true;
}

uint32_t hash_walk(Heap* heap, ComparisonRun* run, Value v, int32_t depth);
bool equal_walk(Heap* heap, ComparisonRun* run, Value a, Value b, int32_t depth);

uint32_t element_hash(Heap* heap, ComparisonRun* run, Value v, int32_t depth) {
  return v.flag ? hash_walk(heap, run, v, depth - 1) : v.payload;
}

uint32_t container_hash(Heap* heap, ComparisonRun* run, const ObjectSlot* s, int32_t depth) {
  uint32_t h = 0;
  if (slot_is_array(s)) {
    for (int32_t i = 0; i < s->length; i++) h = element_hash(heap, run, load_element(s, i), depth) + 31 * h;
    return h;
  }
  HashView hv = view_of(s);
  for (uint32_t p = 0; p < hv.pairs(); p++) {
    if (!hv.live(p)) continue;
    h ^= 31 * element_hash(heap, run, hv.key(p), depth) + element_hash(heap, run, hv.value(p), depth);
  }
  return h;
}

// The hash of a value that needs no walk, or false when it is a container.
bool simple_hash(Heap* heap, Value v, int32_t depth, uint32_t* out) {
  if (depth <= 0 || (v.flag && v.payload == 0x80000000u)) {  // -0.0 equals +0.0, so both hash alike
    *out = 0;
    return true;
  }
  ObjectSlot* s = object_slot(heap, v);
  if (!s || (s->bits & HANDLE_KIND_MASK) == SIMPLE_HANDLE) {
    *out = v.payload;
    return true;
  }
  if ((s->bits & HANDLE_KIND_MASK) == EXTENDED_HANDLE) {
    *out = s->callback ? static_cast<uint32_t>(s->callback(HANDLE_HASH, s->data, nullptr)) : 0;
    return true;
  }
  return false;
}

uint32_t hash_walk(Heap* heap, ComparisonRun* run, Value v, int32_t depth) {
  uint32_t h;
  if (simple_hash(heap, v, depth, &h)) return h;
  if (!enter(run)) return 0;
  bool remembered = false;
  if (run->memoized) {
    if (MemoEntry* e = find_entry(run, v.payload, 0, depth, MEMO_HASH)) {
      run->nesting--;
      return e->result;  // a hash never meets itself at the same depth, so the entry is done
    }
    remembered = start_entry(run, v.payload, 0, depth, MEMO_HASH);
  }
  h = container_hash(heap, run, &heap->slots[v.payload], depth);
  if (remembered) finish_entry(run, v.payload, 0, depth, MEMO_HASH, h);
  run->nesting--;
  return h;
}

bool handles_equal(const ObjectSlot* a, const ObjectSlot* b) {
  if ((a->bits & HANDLE_KIND_MASK) != EXTENDED_HANDLE || (b->bits & HANDLE_KIND_MASK) != EXTENDED_HANDLE) return false;
  return a->code == b->code && a->callback && a->callback(HANDLE_EQUAL, a->data, b->data) != 0;
}

bool hashes_equal(Heap* heap, ComparisonRun* run, const ObjectSlot* a, Value b, int32_t depth) {
  HashView ha = view_of(a);
  for (uint32_t p = 0; p < ha.pairs(); p++) {
    if (!ha.live(p)) continue;
    Value other;
    if (get_hash_value(heap, b, ha.key(p), &other) != 0) return false;
    if (!equal_walk(heap, run, ha.value(p), other, depth - 1)) return false;
  }
  return true;
}

bool containers_equal(Heap* heap, ComparisonRun* run, const ObjectSlot* sa, const ObjectSlot* sb, Value b,
                      int32_t depth) {
  if (!slot_is_array(sa)) return hashes_equal(heap, run, sa, b, depth);
  // Elements compare at depth - 1, where even integers are unequal once the limit is reached.
  if (sa->length > 0 && depth <= 1) return false;
  for (int32_t i = 0; i < sa->length; i++) {
    Value ea = load_element(sa, i), eb = load_element(sb, i);
    if (ea.flag != eb.flag) return false;
    if (ea.flag ? !equal_walk(heap, run, ea, eb, depth - 1) : ea.payload != eb.payload) return false;
  }
  return true;
}

// 1 or 0 when the answer needs no walk; -1 when both are containers of one kind and length.
int32_t simple_equality(Heap* heap, Value a, Value b, int32_t depth, ObjectSlot** sa, ObjectSlot** sb) {
  if (depth <= 0) return 0;
  if ((a.flag != 0) != (b.flag != 0)) return 0;
  if (!a.flag || a.payload == b.payload) return a.payload == b.payload;
  bool a_ref = a.payload - 1 < MAX_REFERENCE_PAYLOAD, b_ref = b.payload - 1 < MAX_REFERENCE_PAYLOAD;
  if (!a_ref && !b_ref) return value_as_float(a) == value_as_float(b);
  if (a_ref != b_ref) return 0;
  *sa = object_slot(heap, a);
  *sb = object_slot(heap, b);
  if (!*sa || !*sb || (*sa)->length != (*sb)->length || ((*sa)->code < 0) != ((*sb)->code < 0)) return 0;
  if (slot_is_handle(*sa) || slot_is_handle(*sb)) return handles_equal(*sa, *sb);
  return -1;
}

bool equal_walk(Heap* heap, ComparisonRun* run, Value a, Value b, int32_t depth) {
  ObjectSlot *sa = nullptr, *sb = nullptr;
  int32_t simple = simple_equality(heap, a, b, depth, &sa, &sb);
  if (simple >= 0) return simple != 0;
  if (!enter(run)) return false;
  bool remembered = false;
  if (run->memoized) {
    if (MemoEntry* e = find_entry(run, a.payload, b.payload, depth, MEMO_EQUAL)) {
      run->nesting--;
      // A comparison met again while it is worked out (through hash lookups, which start again at
      // the nesting limit) would never end by itself: it counts as unequal, as at the limit.
      return e->state == MEMO_DONE && e->result != 0;
    }
    remembered = start_entry(run, a.payload, b.payload, depth, MEMO_EQUAL);
  }
  bool equal = containers_equal(heap, run, sa, sb, b, depth);
  if (remembered) finish_entry(run, a.payload, b.payload, depth, MEMO_EQUAL, equal ? 1 : 0);
  run->nesting--;
  return equal;
}

// Runs `walk` as an outermost call: plainly first, and again with the memo when the plain walk
// visits too many containers.
template <typename Result, typename Walk>
Result run_outermost(Heap* heap, Walk walk) {
  ComparisonRun run{PLAIN_VISITS, false, 0, nullptr, 0, 0};
  heap->comparison_run = &run;
  Result result = walk(&run);
  if (run.visits_left < 0) {
    run = ComparisonRun{0, true, 0, nullptr, 0, 0};
    result = walk(&run);
  }
  free(run.entries);
  heap->comparison_run = nullptr;
  return result;
}

}  // namespace

uint32_t hash_value(Heap* heap, Value v, int32_t depth) {
  uint32_t h;
  if (simple_hash(heap, v, depth, &h)) return h;
  if (heap->comparison_run) return hash_walk(heap, heap->comparison_run, v, depth);
  return run_outermost<uint32_t>(heap, [&](ComparisonRun* run) { return hash_walk(heap, run, v, depth); });
}

bool values_equal(Heap* heap, Value a, Value b, int32_t depth) {
  ObjectSlot *sa = nullptr, *sb = nullptr;
  int32_t simple = simple_equality(heap, a, b, depth, &sa, &sb);
  if (simple >= 0) return simple != 0;
  if (heap->comparison_run) return equal_walk(heap, heap->comparison_run, a, b, depth);
  return run_outermost<bool>(heap, [&](ComparisonRun* run) { return equal_walk(heap, run, a, b, depth); });
}

}  // namespace zel
