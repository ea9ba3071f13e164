// Cloning within a heap and between heaps: shape kept by the memo (sharing, cycles), shallow against
// deep copies, the nesting limit, shared memory counted once per heap and outliving its first heap,
// extended handles copied through their callbacks, unresolved function references, and failures
// (including out of memory at every allocation) that leave no leaks and no broken heap.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/heap/heap_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

// Adds a second heap to the fixture's own one. Tests that destroy either heap early must put a new
// one in its place, because teardown still uses the pointer.
struct CloneTest : HeapTest {
  Heap* other = create_heap();
  // The failure countdown and the collect-always switch are not tied to one heap, so they are
  // reset here in case a test stopped halfway. Otherwise they would carry over into the next test.
  ~CloneTest() override {
    fail_allocation_after(-1);
    set_collect_always(false);
    destroy_heap(other);
  }

  std::string text(Heap* h, Value v) { return value_text(h, v); }
  Value at(Heap* h, Value array, int32_t i) {
    Value out{};
    EXPECT_EQ(get_array_element(h, array, i, &out), 0);
    return out;
  }
  // Builds an array by appending, so it accepts references as well as integers. The items may be
  // objects of `h` only, since a reference means nothing in another heap.
  Value list(Heap* h, std::initializer_list<Value> items) {
    Value a = create_array(h, 0);
    for (Value v : items) EXPECT_EQ(append_array_element(h, a, v), 0);
    return a;
  }
  // A deep clone from this test's heap into `target`, expected to succeed.
  Value deep_into(Heap* target, Value v) {
    // Starts at -1, a value that the tests do not expect back, so a clone that reports success
    // without writing its output is noticed.
    Value out = make_int(-1);
    EXPECT_EQ(clone_value(target, heap, v, &out, nullptr, nullptr, nullptr), 0);
    return out;
  }
  // Returns the code without checking it, for the tests that expect failure or need a shallow
  // copy. The source is always this test's `heap`.
  int32_t clone_code(Heap* target, Value v, bool deep, Value* out) {
    return clone_between(target, heap, v, deep, nullptr, nullptr, nullptr, out);
  }
};

// ---- Shape: sharing, cycles, shallow and deep ------------------------------------------------------

TEST_F(CloneTest, SharedPartsAndCyclesKeepTheirShapeInEitherHeap) {
  for (Heap* target : {heap, other}) {
    SCOPED_TRACE(target == heap ? "same heap" : "other heap");
    Value a = array_of({7});
    // The same array twice. Equal references in the copy show that it was cloned once and then
    // found in the memo; equal text alone would not, as two separate copies print the same.
    Value pair = list(heap, {a, a});
    Value copy = deep_into(target, pair);
    EXPECT_EQ(at(target, copy, 0), at(target, copy, 1));
    EXPECT_NE(at(target, copy, 0), a);
    EXPECT_EQ(text(target, copy), "[[7], [7]]");

    Value self = array_of({1});
    // The array now contains itself, so the clone must record the copy before it descends into the
    // elements, or it would never end.
    ASSERT_EQ(append_array_element(heap, self, self), 0);
    Value self_copy = deep_into(target, self);
    EXPECT_NE(self_copy, self);
    EXPECT_EQ(at(target, self_copy, 1), self_copy);

    // A hash whose entry refers back to it, with one array as both key and value.
    Value h = create_hash(heap);
    Value k = array_of({2});
    ASSERT_EQ(set_hash_value(heap, h, k, k), 0);
    ASSERT_EQ(set_hash_value(heap, h, make_int(0), h), 0);
    Value h_copy = deep_into(target, h);
    EXPECT_EQ(text(target, h_copy), "{ [2]: [2], 0: (hash reference -1) }");
    Value key{}, value{};
    // The cursor carries the position between calls. Entries come in insertion order, so the first
    // call gives the key k and the second gives the entry under 0, whose value is the hash itself.
    int32_t cursor = 0;
    ASSERT_EQ(next_hash_entry(target, h_copy, &cursor, &key, &value), 1);
    EXPECT_EQ(key, value);
    EXPECT_NE(key, k);
    ASSERT_EQ(next_hash_entry(target, h_copy, &cursor, &key, &value), 1);
    EXPECT_EQ(value, h_copy);
  }
}

TEST_F(CloneTest, ShallowKeepsElementsDeepCopiesThem) {
  struct Case {
    const char* name;
    bool deep;
    bool same_inner;
  };
  const Case cases[] = {{"shallow", false, true}, {"deep", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value inner = array_of({1});
    Value outer = list(heap, {inner});
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_value(heap, h, string("k"), inner), 0);
    // Runs the same check on both kinds of container. The text is equal for shallow and deep
    // copies, so only the identity of the inner array tells them apart.
    for (Value v : {outer, h}) {
      Value copy{};
      ASSERT_EQ(clone_code(heap, v, c.deep, &copy), 0);
      EXPECT_NE(copy, v);
      Value element{};
      if (v == outer)
        element = at(heap, copy, 0);
      else
        ASSERT_EQ(get_hash_value(heap, copy, string("k"), &element), 0);
      EXPECT_EQ(element == inner, c.same_inner);
      EXPECT_EQ(text(heap, copy), v == outer ? "[[1]]" : "{ \"k\": [1] }");
    }
  }
}

TEST_F(CloneTest, ScalarsStringsAndOrderSurvive) {
  // Scalars come back unchanged.
  for (Value v : {make_int(-5), make_int(0), make_float(1.5f), make_float(-0.0f)}) {
    Value copy = deep_into(other, v);
    EXPECT_EQ(copy, v);
  }
  // A string constant becomes an ordinary, writable string of the same text and width.
  struct Case {
    const char* text;
    int32_t width;
  };
  // The texts cover all three element widths, and the empty string, which has width 1. The width
  // is checked as well as the text, because a wider copy would still print the same.
  const Case strings[] = {{"abc", 1}, {"", 1}, {"\xC4\x80x", 2}, {"\xF0\x9F\x98\x80", 4}};
  for (const Case& c : strings) {
    Value s = string(c.text);
    // Sets the mark of a string constant by hand; the copy must come out without it.
    slot(s)->bits |= STATIC_BIT;
    for (bool deep : {false, true}) {
      Value copy{};
      ASSERT_EQ(clone_code(other, s, deep, &copy), 0);
      EXPECT_TRUE(is_string(other, copy));
      EXPECT_EQ(other->slots[copy.payload].bits & STATIC_BIT, 0u);
      EXPECT_EQ(width_of_code(other->slots[copy.payload].code), c.width);
      EXPECT_EQ(text(other, copy), std::string("\"") + c.text + "\"");
      // The empty string has no element 0, so the store that proves the copy writable is left out
      // for it.
      if (*c.text) {
        EXPECT_EQ(set_array_element(other, copy, 0, make_int('z')), 0);
      }
    }
  }
  // A plain array keeps its kind (no string mark) and a 4-byte array its wide elements.
  Value wide = array_of({1, -1, 70000});
  Value copy = deep_into(other, wide);
  EXPECT_FALSE(is_string(other, copy));
  EXPECT_EQ(text(other, copy), "[1, -1, 70000]");
  // Hash order is insertion order, with a removed and re-inserted key at the end.
  Value h = create_hash(heap);
  // Each value is the character code of its key: 120 for x, 121 for y and 122 for z. After y is
  // removed and stored again with 1, it moves behind z.
  for (const char* k : {"x", "y", "z"}) ASSERT_EQ(set_hash_value(heap, h, string(k), make_int(*k)), 0);
  Value removed{};
  ASSERT_EQ(remove_hash_value(heap, h, string("y"), &removed), 0);
  ASSERT_EQ(set_hash_value(heap, h, string("y"), make_int(1)), 0);
  EXPECT_EQ(text(other, deep_into(other, h)), "{ \"x\": 120, \"z\": 122, \"y\": 1 }");
}

TEST_F(CloneTest, LongArraysCopyAcrossBlocks) {
  Value big = create_array(heap, 0);
  // Every third element is a reference that needs its own clone, and the others are plain
  // integers, so both kinds occur throughout the array.
  for (int32_t i = 0; i < 2500; i++)
    ASSERT_EQ(append_array_element(heap, big, i % 3 == 0 ? array_of({i}) : make_int(i * 1000)), 0);
  Value copy = deep_into(other, big);
  ASSERT_EQ(get_array_length(other, copy), 2500);
  // Looks on both sides of 1024 and 2048 as well as at the ends. Of these indices 0, 1023 and 2499
  // hold arrays and the rest integers.
  for (int32_t i : {0, 1, 1023, 1024, 1025, 2047, 2048, 2499}) {
    Value e = at(other, copy, i);
    if (i % 3 == 0)
      EXPECT_EQ(text(other, e), "[" + std::to_string(i) + "]");
    else
      EXPECT_EQ(e, make_int(i * 1000));
  }
}

TEST_F(CloneTest, DeepCloneStopsAtTheNestingLimit) {
  // levels arrays around the integer 1: the integer sits at depth `levels`, which must stay below 50.
  auto nested = [&](int32_t levels) {
    Value v = make_int(1);
    for (int32_t i = 0; i < levels; i++) v = list(heap, {v});
    return v;
  };
  Value out{};
  EXPECT_EQ(clone_code(other, nested(49), true, &out), 0);
  EXPECT_EQ(clone_code(other, nested(50), true, &out), ERROR_RECURSION_LIMIT);
  // The earlier successful clone left a reference in `out`; a failed one replaces it with the
  // integer 0.
  EXPECT_EQ(out, make_int(0));
  // A shallow clone does not go down into its elements, so the same 50 levels are no problem for
  // it.
  EXPECT_EQ(clone_code(heap, nested(50), false, &out), 0);
  EXPECT_EQ(clone_code(heap, nested(50), true, &out), ERROR_RECURSION_LIMIT);
  // This form has no error code and returns the integer 0 on failure. It takes the source heap
  // first and the target second, the reverse of the form that has an output parameter.
  EXPECT_EQ(clone_value(heap, other, nested(50), true), make_int(0));
}

TEST_F(CloneTest, ShallowCloneBetweenHeapsRefusesReferenceElements) {
  Value out{};
  ASSERT_EQ(clone_code(other, array_of({1, 2}), false, &out), 0);
  EXPECT_EQ(text(other, out), "[1, 2]");
  // The integer before the array does not help: one reference among the elements fails the whole
  // shallow clone, as the element would point into the wrong heap.
  EXPECT_EQ(clone_code(other, list(heap, {make_int(1), array_of({2})}), false, &out), ERROR_UNSERIALIZABLE_REFERENCE);
  Value h = create_hash(heap);
  // The value is a plain integer, but the string key is a reference, and that is enough to refuse
  // the hash.
  ASSERT_EQ(set_hash_value(heap, h, string("k"), make_int(1)), 0);
  EXPECT_EQ(clone_code(other, h, false, &out), ERROR_UNSERIALIZABLE_REFERENCE);
  EXPECT_EQ(text(other, clone_value(heap, other, array_of({3}), false)), "[3]");
}

TEST_F(CloneTest, InvalidReferencesCannotBeCarried) {
  Value out{};
  Value dead = array_of({1});
  // The slot is freed while `dead` still names it, which makes a dangling reference.
  free_object(heap, dead.payload);
  for (Value v : {dead, make_ref(250), make_function_ref(1), make_function_ref(0x3FFFF), Value{0x7C0000, 1}}) {
    for (Heap* target : {heap, other}) {
      EXPECT_EQ(clone_code(target, v, true, &out), ERROR_UNSERIALIZABLE_REFERENCE) << v;
      // Wrapped in an array, the bad reference is met as an element and not as the root; both ways
      // must give the same code.
      EXPECT_EQ(clone_code(target, list(heap, {v}), true, &out), ERROR_UNSERIALIZABLE_REFERENCE) << v;
    }
  }
}

TEST_F(CloneTest, TheMemoIsGoneAfterwardsAndTheCloneIsATemporaryRoot) {
  size_t slots_in_use_before = 0;
  // Counts the used slots from index 1, leaving out slot 0. The count is taken before the clone,
  // so the difference shows what the clone left in the target.
  for (int32_t i = 1; i < other->capacity; i++) slots_in_use_before += other->slots[i].length != FREE_SLOT;
  Value copy = deep_into(other, list(heap, {array_of({1}), string("s")}));
  size_t slots_in_use = 0;
  for (int32_t i = 1; i < other->capacity; i++) slots_in_use += other->slots[i].length != FREE_SLOT;
  // The three are the outer array, the inner array and the string. A memo object left behind would
  // raise the number.
  EXPECT_EQ(slots_in_use, slots_in_use_before + 3);  // the copies only
  EXPECT_EQ(other->external_roots.count, 0);
  bool rooted = false;
  for (int32_t i = 0; i < other->temporary_roots.count; i++) rooted |= other->temporary_roots.items[i] == copy.payload;
  EXPECT_TRUE(rooted);
}

TEST_F(CloneTest, CopiesSurviveCollectionsDuringTheClone) {
  Value source = create_array(heap, 0);
  // The external reference keeps the source alive through the collections that follow. It is added
  // while the array is still empty, and what is appended later is reached through it.
  ASSERT_EQ(add_external_ref(heap, source), 0);
  for (int32_t i = 0; i < 40; i++) {
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_value(heap, h, string("n"), array_of({i, i + 1})), 0);
    ASSERT_EQ(append_array_element(heap, source, h), 0);
  }
  // The expected text is taken and the whole source built before collections are forced, so that
  // only cloning and printing the copies run under them.
  std::string expected = text(heap, source);
  set_collect_always(true);
  for (Heap* target : {heap, other}) {
    Value copy = deep_into(target, source);
    EXPECT_EQ(text(target, copy), expected);
  }
}

// ---- Shared arrays ---------------------------------------------------------------------------------

int shared_releases = 0;
// Frees with free() because the test gets its memory from calloc. The counter is global, so a test
// that reads it must set it to 0 first.
void count_shared_release(void* elements, void*) {
  shared_releases++;
  free(elements);
}

TEST_F(CloneTest, SharedMemoryIsAttachedOncePerHeapAndCountedOnce) {
  Value s = create_shared_array(heap, 4, 2);
  ASSERT_EQ(set_array_element(heap, s, 1, make_int(300)), 0);
  // In its own heap a shared array clones to itself, deep or shallow, and the count stays at 1.
  EXPECT_EQ(deep_into(heap, s), s);
  EXPECT_EQ(clone_value(heap, heap, s, false), s);
  EXPECT_EQ(get_shared_array_count(heap, s), 1);

  deep_into(other, array_of({1}));  // the root lists have grown; the memo leaves nothing behind
  // Measured after the warm-up clone, so that growth of the root lists does not blur the check
  // that the target is charged exactly once for the elements.
  uint64_t size_before = get_heap_size(other);
  Value first = deep_into(other, s);
  EXPECT_NE(first.payload, 0u);
  EXPECT_EQ(get_shared_array_count(heap, s), 2);
  EXPECT_EQ(get_heap_size(other) - size_before, array_storage_bytes(4, 2));
  EXPECT_TRUE(other->finalizable_objects);
  // Again, alone and twice inside one array: the same object, no further count.
  EXPECT_EQ(deep_into(other, s), first);
  Value both = deep_into(other, list(heap, {s, s}));
  EXPECT_EQ(at(other, both, 0), first);
  EXPECT_EQ(at(other, both, 1), first);
  // The count is per heap and not per reference: three clones into `other` still make only 2
  // together with the first heap.
  EXPECT_EQ(get_shared_array_count(other, first), 2);
  SharedArrayInfo a{}, b{};
  // Both heaps must report the same address for the elements, which shows that the memory is
  // attached and not copied.
  EXPECT_EQ(get_shared_array_info(heap, s, -1, &a), get_shared_array_info(other, first, -1, &b));
  EXPECT_EQ(b.width, 2);
  EXPECT_EQ(b.length, 4);
  // One memory: a store in either heap shows in the other.
  ASSERT_EQ(set_array_element(other, first, 2, make_int(9)), 0);
  EXPECT_EQ(at(heap, s, 2), make_int(9));
  EXPECT_EQ(at(other, first, 1), make_int(300));
}

TEST_F(CloneTest, SharedMemoryOutlivesTheHeapThatMadeIt) {
  shared_releases = 0;
  void* memory = calloc(8, 1);
  // The heap does not free this memory itself; count_shared_release does so when the last heap
  // lets go. With the two clones below, three heaps hold it.
  Value s = wrap_shared_memory(heap, 77, memory, 8, 1, count_shared_release, nullptr);
  ASSERT_EQ(set_array_element(heap, s, 0, make_int(42)), 0);
  Heap* third = create_heap();
  Value in_other = deep_into(other, s);
  Value in_third = deep_into(third, s);
  // Takes the count from 3 to 2. The new heap made next is unrelated and only gives the fixture
  // something to tear down.
  destroy_heap(heap);
  heap = create_heap();
  EXPECT_EQ(shared_releases, 0);
  EXPECT_EQ(get_shared_array_count(other, in_other), 2);
  EXPECT_EQ(at(other, in_other, 0), make_int(42));
  SharedArrayInfo info{};
  EXPECT_EQ(get_shared_array_info(third, in_third, 77, &info), memory);
  destroy_heap(third);
  EXPECT_EQ(shared_releases, 0);
  EXPECT_EQ(get_shared_array_count(other, in_other), 1);
  destroy_heap(other);
  other = create_heap();
  // Exactly one release, and only now: the heaps went in the order first, third, other, and the
  // last one called the callback.
  EXPECT_EQ(shared_releases, 1);
}

TEST_F(CloneTest, CollectingTheCopyDropsItsCount) {
  Value s = create_shared_array(heap, 16, 1);
  ASSERT_EQ(add_external_ref(heap, s), 0);
  deep_into(other, s);
  EXPECT_EQ(get_shared_array_count(heap, s), 2);
  // Nothing in `other` refers to the copy, so this collection frees it although the clone had made
  // it a temporary root. The original survives through its external reference.
  collect_garbage(other);
  EXPECT_EQ(get_shared_array_count(heap, s), 1);
  // The table forgot the freed object: the next clone attaches afresh.
  Value again = deep_into(other, s);
  EXPECT_EQ(get_shared_array_count(other, again), 2);
}

// ---- Native handles --------------------------------------------------------------------------------

struct Thing {
  int value;
  bool copyable;
};
struct HandleLog {
  int copies = 0;
  int releases = 0;
  void* copy_target = nullptr;
};
HandleLog handle_log;

// One callback serves every operation on a Thing. The handle owns the object, so a release deletes
// it. A copy returns a new Thing with the value one higher, so that it can be told from the
// original; returning 0 refuses the copy.
intptr_t thing_callback(int32_t operation, void* pointer, void* other_pointer) {
  Thing* thing = static_cast<Thing*>(pointer);
  switch (operation) {
    case HANDLE_RELEASE:
      handle_log.releases++;
      delete thing;
      return 0;
    case HANDLE_COPY:
      handle_log.copies++;
      handle_log.copy_target = other_pointer;
      return thing->copyable ? reinterpret_cast<intptr_t>(new Thing{thing->value + 1, true}) : 0;
    case HANDLE_TEXT: return reinterpret_cast<intptr_t>(strdup("(thing)"));
    default: return 0;
  }
}

// For handles whose pointer is the global handle_log, which must not be deleted.
void ignore_release(void*) {}

TEST_F(CloneTest, ExtendedHandlesCopyThemselvesThroughTheirCallback) {
  handle_log = HandleLog{};
  Value h = create_extended_handle(heap, 1234, new Thing{10, true}, thing_callback);
  for (Heap* target : {heap, other}) {
    handle_log.copies = 0;
    Value copy = deep_into(target, list(heap, {h, h}));
    Value first = at(target, copy, 0);
    EXPECT_EQ(at(target, copy, 1), first);
    // The handle occurs twice in the array, yet the callback runs once and both places share the
    // result.
    EXPECT_EQ(handle_log.copies, 1);
    // The second pointer given to a copy is the heap that receives it, not the one that holds the
    // original.
    EXPECT_EQ(handle_log.copy_target, target);
    int32_t type = 0;
    Thing* thing = static_cast<Thing*>(get_handle(target, first, -1, &type));
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(type, 1234);
    EXPECT_EQ(thing->value, 11);
    EXPECT_EQ(target->slots[first.payload].callback, thing_callback);
    // Shallow: the handle itself is copied too.
    handle_log.copies = 0;
    // A shallow clone of a handle at the root still calls the callback, since two handles cannot
    // share one owned object.
    EXPECT_NE(clone_value(heap, target, h, false), h);
    EXPECT_EQ(handle_log.copies, 1);
  }
  destroy_heap(other);
  other = create_heap();
  destroy_heap(heap);
  heap = create_heap();
  // Each of the two passes makes one deep and one shallow copy, 2 * 2 = 4, and the original makes
  // 5. Both heaps had to be destroyed first so that all of them were released.
  EXPECT_EQ(handle_log.releases, 5);  // the original and four copies
}

TEST_F(CloneTest, HandlesThatCannotBeCopiedFailTheClone) {
  handle_log = HandleLog{};
  Value refusing = create_extended_handle(heap, 1234, new Thing{1, false}, thing_callback);
  Value simple = create_handle(heap, 5, &handle_log, ignore_release);
  Value no_callback = create_extended_handle(heap, 6, &handle_log, nullptr);
  Value out{};
  for (Value v : {refusing, simple, no_callback}) {
    for (bool deep : {false, true}) {
      EXPECT_EQ(clone_code(other, v, deep, &out), ERROR_UNSERIALIZABLE_REFERENCE);
      EXPECT_EQ(clone_code(heap, v, deep, &out), ERROR_UNSERIALIZABLE_REFERENCE);
    }
    EXPECT_EQ(clone_code(other, list(heap, {make_int(1), v}), true, &out), ERROR_UNSERIALIZABLE_REFERENCE);
  }
  // Two heaps times shallow and deep make 4 requests, and the clone inside the array is the fifth.
  EXPECT_EQ(handle_log.copies, 5);  // the refusing one each time; the others are never asked
}

// ---- Unresolved function references ------------------------------------------------------------------

struct LoadLog {
  std::vector<std::string> names;
  const char* message = nullptr;
};

// Records the requested name and returns null, so resolving fails. The message is a strdup copy
// because the receiver frees it, and an error already set is kept. With a null message it fails
// without any text.
Script* failing_loader(Heap*, const char* name, char** error, void* user_data) {
  LoadLog* log = static_cast<LoadLog*>(user_data);
  log->names.push_back(name);
  if (log->message && !*error) *error = strdup(log->message);
  return nullptr;
}

TEST_F(CloneTest, UnresolvedReferencesPrintTheirNamesAndCopyWithoutALoader) {
  Value r = create_unresolved_reference(heap, "lib/ver1.2.zel", "f#2");
  EXPECT_EQ(text(heap, r), "<lib/ver1.2.zel:f#2> [unresolved]");
  int32_t type = 0;
  EXPECT_NE(get_handle(heap, r, -1, &type), nullptr);
  EXPECT_EQ(type, UNRESOLVED_REFERENCE_TYPE);
  for (Heap* target : {heap, other}) {
    // With no loader the clone does not try to resolve anything; the copy carries both names and
    // stays unresolved.
    Value copy = deep_into(target, r);
    EXPECT_NE(copy, r);
    const char* script_name = nullptr;
    const char* function_name = nullptr;
    ASSERT_TRUE(get_unresolved_reference(target, copy, &script_name, &function_name));
    EXPECT_STREQ(script_name, "lib/ver1.2.zel");
    EXPECT_STREQ(function_name, "f#2");
    EXPECT_EQ(text(target, copy), "<lib/ver1.2.zel:f#2> [unresolved]");
  }
  const char* a = nullptr;
  const char* b = nullptr;
  EXPECT_FALSE(get_unresolved_reference(heap, array_of({1}), &a, &b));
  EXPECT_FALSE(get_unresolved_reference(heap, make_int(3), &a, &b));
}

TEST_F(CloneTest, ALoaderThatFailsGivesItsMessageWithoutTheFinalNewline) {
  Value r = create_unresolved_reference(heap, "lib/ver1.2.zel", "f#2");
  struct Case {
    const char* message;
    const char* expected;  // null: no text
  };
  // Only one newline is taken off the end: "two\n\n" keeps its first one, and "plain" is left
  // alone.
  const Case cases[] = {{"lib(3): undefined function\n", "lib(3): undefined function"},
                        {"two\n\n", "two\n"},
                        {"plain", "plain"},
                        {nullptr, nullptr}};
  for (const Case& c : cases) {
    LoadLog log;
    log.message = c.message;
    Value out = make_int(5);
    char* error = nullptr;
    EXPECT_EQ(clone_value(other, heap, list(heap, {make_int(1), r}), &out, failing_loader, &log, &error),
              ERROR_SCRIPT_LOAD_IN_RESOLVE);
    EXPECT_EQ(out, make_int(0));
    // Only the last extension is cut off, so the dot inside "ver1.2" stays. A single entry also
    // shows that the loader was asked once.
    ASSERT_EQ(log.names, std::vector<std::string>{"lib/ver1.2"});
    if (c.expected)
      EXPECT_STREQ(error, c.expected);
    else
      EXPECT_EQ(error, nullptr);
    // The text belongs to the caller after a failed clone. When there was no message this frees
    // null, which does nothing.
    free(error);
    // Without an output for the text it is freed all the same.
    EXPECT_EQ(clone_value(other, heap, r, &out, failing_loader, &log, nullptr), ERROR_SCRIPT_LOAD_IN_RESOLVE);
  }
  // A name without an extension is passed whole.
  LoadLog log;
  Value out{};
  EXPECT_EQ(
      clone_value(other, heap, create_unresolved_reference(heap, "plain", "g#0"), &out, failing_loader, &log, nullptr),
      ERROR_SCRIPT_LOAD_IN_RESOLVE);
  EXPECT_EQ(log.names, std::vector<std::string>{"plain"});
}

// ---- Out of memory ----------------------------------------------------------------------------------

TEST_F(CloneTest, OutOfMemoryAtEveryAllocationFailsCleanly) {
  handle_log = HandleLog{};
  Value s = create_shared_array(heap, 3, 1);
  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, string("key"), array_of({1, 2, 300})), 0);
  ASSERT_EQ(set_hash_value(heap, h, make_int(2), s), 0);
  Value handle = create_extended_handle(heap, 99, new Thing{1, true}, thing_callback);
  // Brings together what the clone handles in different ways: a hash used twice, a string, shared
  // memory, a handle and an unresolved reference. The next line adds a cycle, so the failing
  // allocation can fall into any of these.
  Value source = list(heap, {h, h, string("text"), s, handle, create_unresolved_reference(heap, "a.zel", "b#0")});
  ASSERT_EQ(append_array_element(heap, source, source), 0);
  ASSERT_EQ(add_external_ref(heap, source), 0);
  std::string expected = text(heap, source);
  bool succeeded = false;
  // Lets one more allocation through each time, so the failure moves step by step along the whole
  // clone until one run gets to the end. The limit of 400 only stops the loop if that never
  // happens.
  for (int64_t n = 0; n < 400 && !succeeded; n++) {
    Heap* target = create_heap();
    ASSERT_NE(target, nullptr);
    Value out = make_int(5);
    // Armed after the target exists and disarmed right after the clone, because creating heaps and
    // printing text need memory too.
    fail_allocation_after(n);
    int32_t rc = clone_value(target, heap, source, &out, nullptr, nullptr, nullptr);
    fail_allocation_after(-1);
    if (rc == 0) {
      succeeded = true;
      EXPECT_EQ(text(target, out), expected);
      EXPECT_EQ(get_shared_array_count(heap, s), 2);
    } else {
      EXPECT_EQ(rc, ERROR_OUT_OF_MEMORY) << n;
      EXPECT_EQ(out, make_int(0));
      EXPECT_EQ(target->external_roots.count, 0);
    }
    // The target goes before the count is checked: whether the clone failed before or after
    // attaching the shared array, destroying the heap must bring the count back to 1.
    destroy_heap(target);
    EXPECT_EQ(get_shared_array_count(heap, s), 1) << n;
  }
  // Without this, a clone that fails at every n would pass unnoticed, since the loop accepts each
  // out-of-memory result.
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace zel
