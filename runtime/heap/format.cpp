// Text forms of values: integers, floats with a decimal point, quoted strings, arrays and hashes laid
// out compactly or one element per line, with cycle markers and the nesting limit; value_to_string and
// dump_value on top. Any failure aborts the whole text with an error code.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/hash_table.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

// ---- Text buffer ----------------------------------------------------------------------------------
// Room for `extra` more bytes and the NUL.
static bool reserve(TextBuffer* buffer, int64_t extra) {
  if (buffer->failed) return false;
  if (grow_items(&buffer->text, &buffer->capacity, int64_t{buffer->length} + extra + 1,
                 Growth{16, MAX_TEXT_CAPACITY, true}) == 0)
    return true;
  buffer->failed = true;
  return false;
}

int32_t append_bytes_growing(TextBuffer* buffer, const char* bytes, int32_t count) {
  if (count < 0 || !reserve(buffer, count)) return ERROR_OUT_OF_MEMORY;
  if (count > 0) memcpy(buffer->text + buffer->length, bytes, static_cast<size_t>(count));
  buffer->length += count;
  buffer->text[buffer->length] = 0;
  return 0;
}

int32_t append_text(TextBuffer* buffer, const char* format, ...) {
  if (buffer->failed) return ERROR_OUT_OF_MEMORY;
  size_t room =
      buffer->text && buffer->capacity > buffer->length ? static_cast<size_t>(buffer->capacity - buffer->length) : 0;
  va_list args;
  va_start(args, format);
  int size = vsnprintf(room ? buffer->text + buffer->length : nullptr, room, format, args);
  va_end(args);
  if (size >= 0 && static_cast<size_t>(size) < room) {
    buffer->length += size;
    return 0;
  }
  if (room) buffer->text[buffer->length] = 0;  // drop the cut-off attempt
  if (size < 0) buffer->failed = true;
  if (size < 0 || !reserve(buffer, size)) return ERROR_OUT_OF_MEMORY;
  va_start(args, format);
  vsnprintf(buffer->text + buffer->length, static_cast<size_t>(size) + 1, format, args);
  va_end(args);
  buffer->length += size;
  return 0;
}

void free_text_buffer(TextBuffer* buffer) {
  free(buffer->text);
  *buffer = TextBuffer{};
}

static int32_t append_literal(TextBuffer* buffer, const char* text) {
  return append_bytes(buffer, text, static_cast<int32_t>(strlen(text)));
}

// Two spaces per level.
static int32_t indent(TextBuffer* buffer, int32_t depth) {
  if (!reserve(buffer, 2 * int64_t{depth})) return ERROR_OUT_OF_MEMORY;
  memset(buffer->text + buffer->length, ' ', 2 * static_cast<size_t>(depth));
  buffer->length += 2 * depth;
  buffer->text[buffer->length] = 0;
  return 0;
}

// ---- Scalars --------------------------------------------------------------------------------------
// What "%d" writes, without the cost of a formatted print.
static int32_t format_int(TextBuffer* buffer, int32_t value) {
  char text[12];
  char* end = text + sizeof text;
  char* p = end;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return append_bytes(buffer, p, static_cast<int32_t>(end - p));
}

// "%.9g" without the '+' of a positive exponent, and with ".0" when it reads like an integer.
static int32_t format_float(TextBuffer* buffer, float value) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  if (char* plus = strstr(text, "e+")) memmove(plus + 1, plus + 2, strlen(plus + 2) + 1);
  int32_t rc = append_literal(buffer, text);
  if (rc == 0 && !strchr(text, '.') && !strchr(text, 'e')) rc = append_bytes(buffer, ".0", 2);
  return rc;
}

// A 1-byte string encoded straight into the buffer: one UTF-8 byte below 0x80, two from there on.
static int32_t format_byte_string(TextBuffer* buffer, const ObjectSlot* s) {
  const uint8_t* data = static_cast<const uint8_t*>(s->data);
  int64_t size = 2;
  for (int32_t i = 0; i < s->length; i++) {
    if (data[i] == 0) return ERROR_INVALID_NUL_STRING;
    size += data[i] < 0x80 ? 1 : 2;
  }
  if (!reserve(buffer, size)) return ERROR_OUT_OF_MEMORY;
  char* p = buffer->text + buffer->length;
  *p++ = '"';
  for (int32_t i = 0; i < s->length; i++) {
    if (data[i] < 0x80) {
      *p++ = static_cast<char>(data[i]);
    } else {
      *p++ = static_cast<char>(0xC0 | (data[i] >> 6));
      *p++ = static_cast<char>(0x80 | (data[i] & 0x3F));
    }
  }
  *p++ = '"';
  *p = 0;
  buffer->length = static_cast<int32_t>(p - buffer->text);
  return 0;
}

// The whole text in double quotes, unescaped; -4 if it holds code point 0.
static int32_t format_string(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = &heap->slots[value.payload];
  if (s->code == WIDTH_CODE_1) return format_byte_string(buffer, s);
  char* text = nullptr;
  int32_t rc = get_string_utf8(heap, value, 0, -1, &text, nullptr);
  if (rc == 0) rc = append_bytes(buffer, "\"", 1);
  if (rc == 0) rc = append_literal(buffer, text);
  if (rc == 0) rc = append_bytes(buffer, "\"", 1);
  free(text);
  return rc;
}

// An extended handle's own text when it gives one, else its slot number.
static int32_t format_handle(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = &heap->slots[value.payload];
  if ((s->bits & HANDLE_KIND_MASK) == EXTENDED_HANDLE && s->callback) {
    // The callback is host code that may run scripts: `s` is not used after it.
    char* text = reinterpret_cast<char*>(s->callback(HANDLE_TEXT, s->data, nullptr));
    if (text) {
      int32_t rc = append_literal(buffer, text);
      free(text);
      return rc;
    }
  }
  return append_text(buffer, "(native handle #%d)", static_cast<int32_t>(value.payload));
}

static int32_t format_function_reference(Heap* heap, TextBuffer* buffer, Value value) {
  const Function* f = heap->functions[value.payload - FUNCTION_REFERENCE_BASE];
  const char* script_name = f && f->script ? name_table_key_of(&heap->scripts, f->script) : nullptr;
  const char* function_name = f && f->script ? name_table_key_of(&f->script->functions, f) : nullptr;
  if (!script_name || !function_name) return append_literal(buffer, "(invalid function reference)");
  return append_text(buffer, "<%s:%s>", script_name, function_name);
}

// A flagged payload in 1..0x7FFFFF that is neither a live array nor a live hash.
static int32_t format_other(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = object_slot(heap, value);
  if (s && slot_is_handle(s)) return format_handle(heap, buffer, value);
  if (is_function_ref(value) && value.payload - FUNCTION_REFERENCE_BASE < static_cast<uint32_t>(heap->function_count))
    return format_function_reference(heap, buffer, value);
  return append_literal(buffer, "(invalid)");
}

// ---- Containers -----------------------------------------------------------------------------------
// How many levels up `index` is being printed already (1 = the innermost container), or 0.
static int32_t cycle_distance(const VisitList* visiting, uint32_t index) {
  for (int32_t i = 0; i < visiting->count; i++)
    if (visiting->items[i] == index) return visiting->count - i;
  return 0;
}

static bool enter(VisitList* visiting, uint32_t index) {
  if (visiting->count == NESTING_LIMIT) return false;
  visiting->items[visiting->count++] = index;
  return true;
}

// The elements of an array of `count` elements. The array is looked up afresh for every element: a
// handle's text callback may have freed or shortened it meanwhile.
static int32_t format_elements(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value array, int32_t count,
                               bool pretty, int32_t depth) {
  for (int32_t i = 0; i < count; i++) {
    const ObjectSlot* s = array_slot(heap, array);
    if (!s) return ERROR_INVALID_ARRAY_ACCESS;
    if (s->length <= i) return ERROR_OUT_OF_BOUNDS;
    Value element = load_element(s, i);
    int32_t rc = pretty ? indent(buffer, depth + 1) : 0;
    if (rc == 0) rc = format_value(heap, buffer, visiting, element, pretty, depth + 1);
    bool last = i + 1 == count;
    if (rc == 0) rc = append_literal(buffer, pretty ? (last ? "\n" : ",\n") : (last ? "" : ", "));
    if (rc != 0) return rc;
  }
  return 0;
}

static int32_t format_array(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value array, bool pretty,
                            int32_t depth) {
  if (int32_t back = cycle_distance(visiting, array.payload)) return append_text(buffer, "(array reference -%d)", back);
  int32_t count = heap->slots[array.payload].length;
  if (count == 0) return append_bytes(buffer, "[]", 2);
  if (!enter(visiting, array.payload)) return ERROR_OUT_OF_MEMORY;
  int32_t rc = append_literal(buffer, pretty ? "[\n" : "[");
  if (rc == 0) rc = format_elements(heap, buffer, visiting, array, count, pretty, depth);
  visiting->count--;
  if (rc == 0 && pretty) rc = indent(buffer, depth);
  return rc == 0 ? append_bytes(buffer, "]", 1) : rc;
}

// The entries of a hash in insertion order, each "key: value".
static int32_t format_entries(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value hash, bool pretty,
                              int32_t depth) {
  int32_t cursor = 0;
  for (bool first = true;; first = false) {
    if (!hash_slot(heap, hash)) return ERROR_INVALID_ARRAY_ACCESS;
    Value key, value;
    if (!next_hash_entry(heap, hash, &cursor, &key, &value)) return 0;
    int32_t rc = first ? 0 : append_literal(buffer, pretty ? ",\n" : ", ");
    if (rc == 0 && pretty) rc = indent(buffer, depth + 1);
    if (rc == 0) rc = format_value(heap, buffer, visiting, key, pretty, depth + 1);
    if (rc == 0) rc = append_bytes(buffer, ": ", 2);
    if (rc == 0) rc = format_value(heap, buffer, visiting, value, pretty, depth + 1);
    if (rc != 0) return rc;
  }
}

static int32_t format_hash(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value hash, bool pretty,
                           int32_t depth) {
  if (int32_t back = cycle_distance(visiting, hash.payload)) return append_text(buffer, "(hash reference -%d)", back);
  if (heap->slots[hash.payload].length == 0) return append_bytes(buffer, "{}", 2);
  if (!enter(visiting, hash.payload)) return ERROR_OUT_OF_MEMORY;
  int32_t rc = append_literal(buffer, pretty ? "{\n" : "{ ");
  if (rc == 0) rc = format_entries(heap, buffer, visiting, hash, pretty, depth);
  visiting->count--;
  if (!pretty) return rc == 0 ? append_bytes(buffer, " }", 2) : rc;
  if (rc == 0) rc = append_bytes(buffer, "\n", 1);
  if (rc == 0) rc = indent(buffer, depth);
  return rc == 0 ? append_bytes(buffer, "}", 1) : rc;
}

int32_t format_value(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value value, bool pretty, int32_t depth) {
  if (depth >= NESTING_LIMIT) return append_literal(buffer, "(recursion limit reached)");
  if (value.flag == 0) return format_int(buffer, value_as_int(value));
  value.flag = 1;
  if (!is_reference_payload(value)) return format_float(buffer, value_as_float(value));
  if (const ObjectSlot* s = object_slot(heap, value)) {
    if (slot_is_array(s)) {
      if (s->bits & STRING_BIT) return format_string(heap, buffer, value);
      return format_array(heap, buffer, visiting, value, pretty, depth);
    }
    if (slot_is_hash(s)) return format_hash(heap, buffer, visiting, value, pretty, depth);
  }
  return format_other(heap, buffer, value);
}

// ---- Measuring ------------------------------------------------------------------------------------
// Before a text is built its size is counted, so that a value whose text would pass the limit fails
// at once instead of after building it. Shared structure prints once per occurrence, so the count
// remembers the size of each container printed at each depth. That size depends on the containers
// being printed around it only if one of them is printed again inside it as a cycle reference: such
// a container reaches the one counted and is reached by it, so both lie in one strongly connected
// component of the object graph, and those around it from its component are the innermost ones. So
// the size is remembered under the container, the depth and that innermost run, which is empty for
// a container on no cycle: the count is then proportional to the distinct objects times the depth,
// past the nesting limit too. The count first runs without knowing the components, remembering only
// texts that meet neither a cycle reference nor the nesting limit, and when that takes long it finds
// the components and counts again. Native handles count as nothing (their text comes from host code,
// which is not run twice), floats and strings by their shortest possible text, so the count is a
// lower bound: past the limit the text certainly fails; otherwise it is built, checking the limit as
// it goes. Structure shared along many distinct paths inside one component can still pass the visit
// budget; its text is then built as before.
namespace {

constexpr int64_t MEASURE_VISITS = int64_t{1} << 22;  // past this, the text is built without a count
constexpr int64_t BLIND_VISITS = int64_t{1} << 16;    // past this, the cycles are found and counted again
constexpr int64_t UNREMEMBERED_VISITS = 256;          // small values are counted without a memo

// ---- Cycles of the object graph ----
// Tarjan's strongly connected components over the arrays and hashes reachable from a value, walked
// with an explicit stack. Every node gets the visit order of its component's first node.
struct GraphNode {
  uint32_t index;
  uint32_t low;        // the lowest visit order reachable through the walk; the node's own order at first
  uint32_t component;  // the visit order of its component's first node, once that is complete
  bool on_stack;
};

struct GraphFrame {
  uint32_t order;   // the node being walked, by visit order
  uint32_t cursor;  // its next child: an element, or 2 x entry (+1 for the value)
};

struct Cycles {
  uint32_t* map;  // open addressing by object index: visit order + 1, 0 for empty
  uint32_t map_capacity;
  GraphNode* nodes;  // by visit order
  uint32_t count;
  uint32_t node_capacity;
  uint32_t* stack;  // Tarjan's stack of visit orders, as deep as `nodes`
  uint32_t stack_count;
  GraphFrame* frames;  // the walk's path
  uint32_t frame_count;
};

constexpr uint32_t MAX_GRAPH_NODES = 1u << 24;

uint32_t graph_slot(uint32_t index, uint32_t mask) { return (index * 0x9E3779B1u) & mask; }

// The visit order of a container plus one, or 0 when it is not visited yet.
uint32_t* graph_entry(const Cycles* c, uint32_t index) {
  for (uint32_t i = graph_slot(index, c->map_capacity - 1);; i = (i + 1) & (c->map_capacity - 1)) {
    uint32_t* e = &c->map[i];
    if (*e == 0 || c->nodes[*e - 1].index == index) return e;
  }
}

// Room for one more node in every table; false when memory runs out.
bool grow_cycles(Cycles* c) {
  if (c->count == MAX_GRAPH_NODES) return false;
  if (c->count == c->node_capacity) {
    uint32_t capacity = c->node_capacity ? 2 * c->node_capacity : 256;
    auto* nodes = static_cast<GraphNode*>(heap_realloc(c->nodes, capacity * sizeof(GraphNode)));
    if (nodes) c->nodes = nodes;
    auto* stack = static_cast<uint32_t*>(heap_realloc(c->stack, capacity * sizeof(uint32_t)));
    if (stack) c->stack = stack;
    auto* frames = static_cast<GraphFrame*>(heap_realloc(c->frames, capacity * sizeof(GraphFrame)));
    if (frames) c->frames = frames;
    if (!nodes || !stack || !frames) return false;
    c->node_capacity = capacity;
  }
  if (2 * (c->count + 1) > c->map_capacity) {
    uint32_t capacity = c->map_capacity ? 2 * c->map_capacity : 512;
    auto* map = static_cast<uint32_t*>(heap_calloc(capacity, sizeof(uint32_t)));
    if (!map) return false;
    free(c->map);
    c->map = map;
    c->map_capacity = capacity;
    for (uint32_t order = 0; order < c->count; order++) *graph_entry(c, c->nodes[order].index) = order + 1;
  }
  return true;
}

// The array (without the string mark) or hash slot of `value`, or null.
const ObjectSlot* container_slot(Heap* heap, Value value) {
  if (value.flag == 0 || !is_reference_payload(value)) return nullptr;
  const ObjectSlot* s = object_slot(heap, value);
  if (!s) return nullptr;
  if (slot_is_array(s)) return (s->bits & STRING_BIT) ? nullptr : s;
  return slot_is_hash(s) ? s : nullptr;
}

bool enter_node(Cycles* c, uint32_t index) {
  if (!grow_cycles(c)) return false;
  uint32_t order = c->count++;
  *graph_entry(c, index) = order + 1;
  c->nodes[order] = GraphNode{index, order, UINT32_MAX, true};
  c->stack[c->stack_count++] = order;
  c->frames[c->frame_count++] = GraphFrame{order, 0};
  return true;
}

// The next child of the container walked by `f` that is itself a container, or false at its end.
bool next_container_child(Heap* heap, GraphFrame* f, const GraphNode& node, uint32_t* child) {
  const ObjectSlot* s = &heap->slots[node.index];
  for (;;) {
    Value v;
    if (slot_is_array(s)) {
      if (f->cursor >= static_cast<uint32_t>(s->length)) return false;
      v = load_element(s, static_cast<int32_t>(f->cursor++));
    } else {
      if (f->cursor >= 2 * static_cast<uint32_t>(s->code)) return false;
      HashView h = view_of(s);
      uint32_t p = h.order(static_cast<int32_t>(f->cursor / 2));
      bool value_side = f->cursor++ & 1;
      if (!h.live(p)) continue;
      v = value_side ? h.value(p) : h.key(p);
    }
    if (container_slot(heap, v)) {
      *child = v.payload;
      return true;
    }
  }
}

// A walked node's children are done: if it is the root of a component, the component leaves the
// stack, and every member of a component of more than one node lies on a cycle.
void leave_node(Cycles* c) {
  uint32_t order = c->frames[--c->frame_count].order;
  GraphNode& node = c->nodes[order];
  if (c->frame_count > 0) {
    GraphNode& parent = c->nodes[c->frames[c->frame_count - 1].order];
    if (node.low < parent.low) parent.low = node.low;
  }
  if (node.low != order) return;
  uint32_t member;
  do {
    member = c->stack[--c->stack_count];
    c->nodes[member].on_stack = false;
    c->nodes[member].component = order;
  } while (member != order);
}

// False when memory ran out; the caller then knows no cycles.
bool find_cycles(Heap* heap, Value root, Cycles* c) {
  if (!enter_node(c, root.payload)) return false;
  while (c->frame_count > 0) {
    GraphFrame* f = &c->frames[c->frame_count - 1];
    GraphNode& node = c->nodes[f->order];
    uint32_t child;
    if (!next_container_child(heap, f, node, &child)) {
      leave_node(c);
      continue;
    }
    uint32_t seen = *graph_entry(c, child);
    if (seen == 0) {
      if (!enter_node(c, child)) return false;
      continue;
    }
    GraphNode& other = c->nodes[seen - 1];
    if (!other.on_stack) continue;
    if (seen - 1 < node.low) node.low = seen - 1;
  }
  return true;
}

void free_cycles(Cycles* c) {
  free(c->map);
  free(c->nodes);
  free(c->stack);
  free(c->frames);
  *c = Cycles{};
}

// A container's text at a depth below the containers being printed around it. Only those of its own
// component can appear in it, as cycle references, and they are the innermost ones (a walk that
// leaves a component never comes back to it): the key holds that run, `context`.
struct MeasureKey {
  uint32_t index;
  int32_t depth;
  const uint32_t* context;
  int32_t context_length;
  uint32_t hash;
};

struct MeasureEntry {
  uint32_t index;  // 0: empty
  int32_t depth;
  uint32_t hash;
  int32_t context_length;
  uint32_t context_at;  // in the pool
  int64_t size;
};

struct Measure {
  Heap* heap;
  bool pretty;
  VisitList visiting;
  uint32_t components[NESTING_LIMIT];  // of the containers in `visiting`, once the cycles are known
  int64_t total;                       // counted so far, in output order
  int64_t visits;                      // containers counted so far, in every run
  int64_t visit_limit;
  const Cycles* cycles;   // null while they are not known
  MeasureEntry* entries;  // open addressing; null when the memo could not be made
  uint32_t capacity;
  uint32_t count;
  uint32_t* pool;  // the contexts of the entries
  uint32_t pool_length;
  uint32_t pool_capacity;
};

enum MeasureResult { MEASURED, TOO_LONG, UNKNOWN };

uint32_t component_of(const Cycles* c, uint32_t index) {
  uint32_t seen = *graph_entry(c, index);
  return seen == 0 ? UINT32_MAX : c->nodes[seen - 1].component;
}

// Before the cycles are known every key has an empty context, and only texts that meet neither a cycle
// reference nor the nesting limit are remembered.
MeasureKey measure_key(const Measure* m, uint32_t index, int32_t depth) {
  int32_t start = m->visiting.count;
  if (m->cycles) {
    uint32_t component = component_of(m->cycles, index);
    while (start > 0 && m->components[start - 1] == component) start--;
  }
  uint32_t hash = index * 0x9E3779B1u ^ static_cast<uint32_t>(depth) * 0x85EBCA77u;
  for (int32_t i = start; i < m->visiting.count; i++) hash = (hash ^ m->visiting.items[i]) * 0x01000193u;
  return MeasureKey{index, depth, m->visiting.items + start, m->visiting.count - start, hash};
}

const MeasureEntry* remembered_size(const Measure* m, const MeasureKey& key) {
  if (!m->entries) return nullptr;
  for (uint32_t i = key.hash & (m->capacity - 1);; i = (i + 1) & (m->capacity - 1)) {
    const MeasureEntry& e = m->entries[i];
    if (e.index == 0) return nullptr;
    if (e.index == key.index && e.depth == key.depth && e.hash == key.hash && e.context_length == key.context_length &&
        (key.context_length == 0 ||
         memcmp(m->pool + e.context_at, key.context, sizeof(uint32_t) * static_cast<size_t>(key.context_length)) == 0))
      return &e;
  }
}

bool grow_measure_pool(Measure* m, int32_t extra) {
  if (int64_t{m->pool_length} + extra <= m->pool_capacity) return true;
  if (m->pool_capacity >= (1u << 26)) return false;
  uint32_t capacity = m->pool_capacity ? 2 * m->pool_capacity : 1024;
  auto* pool = static_cast<uint32_t*>(heap_realloc(m->pool, capacity * sizeof(uint32_t)));
  if (!pool) return false;
  m->pool = pool;
  m->pool_capacity = capacity;
  return true;
}

bool grow_measure_entries(Measure* m) {
  if (2 * (m->count + 1) <= m->capacity) return true;
  uint32_t capacity = m->capacity ? 2 * m->capacity : 256;
  if (capacity > (1u << 26)) return false;
  auto* fresh = static_cast<MeasureEntry*>(heap_calloc(capacity, sizeof(MeasureEntry)));
  if (!fresh) return false;
  for (uint32_t i = 0; i < m->capacity; i++) {
    if (m->entries[i].index == 0) continue;
    uint32_t j = m->entries[i].hash & (capacity - 1);
    while (fresh[j].index != 0) j = (j + 1) & (capacity - 1);
    fresh[j] = m->entries[i];
  }
  free(m->entries);
  m->entries = fresh;
  m->capacity = capacity;
  return true;
}

// Remembers a size; without memory for a larger memo it is simply not remembered.
void remember_size(Measure* m, const MeasureKey& key, int64_t size) {
  if (m->visits < UNREMEMBERED_VISITS) return;
  if (!grow_measure_entries(m) || !grow_measure_pool(m, key.context_length)) return;
  uint32_t i = key.hash & (m->capacity - 1);
  while (m->entries[i].index != 0) i = (i + 1) & (m->capacity - 1);
  if (key.context_length > 0)
    memcpy(m->pool + m->pool_length, key.context, sizeof(uint32_t) * static_cast<size_t>(key.context_length));
  m->entries[i] = MeasureEntry{key.index, key.depth, key.hash, key.context_length, m->pool_length, size};
  m->pool_length += static_cast<uint32_t>(key.context_length);
  m->count++;
}

// Forgets every size: those remembered before the cycles were known have keys of another kind.
void forget_sizes(Measure* m) {
  if (m->entries) memset(m->entries, 0, sizeof(MeasureEntry) * m->capacity);
  m->count = 0;
  m->pool_length = 0;
}

MeasureResult add(Measure* m, int64_t bytes) {
  m->total += bytes;
  return m->total >= MAX_TEXT_CAPACITY ? TOO_LONG : MEASURED;
}

int64_t decimal_digits(uint32_t magnitude) {
  int64_t digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    digits++;
  }
  return digits;
}

int64_t int_size(int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return decimal_digits(magnitude) + (value < 0 ? 1 : 0);
}

// The shortest text of a float is three bytes ("1.0", "inf"); a string takes at least a byte per code
// point and its quotes. Counting them so keeps the count cheap; it stays a lower bound.
constexpr int64_t SHORTEST_FLOAT = 3;

int64_t reference_size(int32_t back) {
  return static_cast<int64_t>(strlen("(array reference -)")) + decimal_digits(back);
}

// `context_free` is cleared when the text met a cycle reference or the nesting limit.
MeasureResult measure_value(Measure* m, Value value, int32_t depth, bool* context_free);

// The part of a container's text between its brackets.
MeasureResult measure_contents(Measure* m, const ObjectSlot* s, int32_t depth, bool* context_free) {
  int64_t indent = m->pretty ? 2 * (int64_t{depth} + 1) : 0;
  if (slot_is_array(s)) {
    int32_t n = s->length;
    for (int32_t i = 0; i < n; i++) {
      // Separators: ",\n" or "\n" after each element when pretty, ", " between elements otherwise.
      int64_t separator = m->pretty ? (i + 1 == n ? 1 : 2) : (i + 1 == n ? 0 : 2);
      if (MeasureResult r = add(m, indent + separator); r != MEASURED) return r;
      if (MeasureResult r = measure_value(m, load_element(s, i), depth + 1, context_free); r != MEASURED) return r;
    }
    return MEASURED;
  }
  HashView h = view_of(s);
  bool first = true;
  for (int32_t k = 0; k < s->code; k++) {
    uint32_t p = h.order(k);
    if (!h.live(p)) continue;
    if (MeasureResult r = add(m, (first ? 0 : 2) + indent + 2); r != MEASURED) return r;  // ", " and ": "
    first = false;
    if (MeasureResult r = measure_value(m, h.key(p), depth + 1, context_free); r != MEASURED) return r;
    if (MeasureResult r = measure_value(m, h.value(p), depth + 1, context_free); r != MEASURED) return r;
  }
  return MEASURED;
}

MeasureResult measure_container(Measure* m, Value value, const ObjectSlot* s, int32_t depth, bool* context_free) {
  uint32_t index = value.payload;
  if (int32_t back = cycle_distance(&m->visiting, index)) {
    *context_free = false;
    return add(m, reference_size(back) + (slot_is_array(s) ? 0 : -1));  // "hash" is one letter shorter
  }
  if (s->length == 0) return add(m, 2);
  // The key's context points into `visiting`, which is the same again when the key is used below.
  MeasureKey key = measure_key(m, index, depth);
  if (const MeasureEntry* e = remembered_size(m, key)) return add(m, e->size);
  if (++m->visits > m->visit_limit || !enter(&m->visiting, index)) return UNKNOWN;
  if (m->cycles) m->components[m->visiting.count - 1] = component_of(m->cycles, index);
  int64_t start = m->total;
  // "[" and "]", or "{ " and " }"; pretty: "[\n" ... indent "]", "{\n" ... "\n" indent "}".
  int64_t brackets = m->pretty ? (slot_is_array(s) ? 3 : 4) + 2 * int64_t{depth} : (slot_is_array(s) ? 2 : 4);
  bool inner_free = true;
  MeasureResult r = add(m, brackets);
  if (r == MEASURED) r = measure_contents(m, s, depth, &inner_free);
  m->visiting.count--;
  if (r != MEASURED) return r;
  // Invariant: a remembered size is the text of `index` at `depth` wherever the key's context is the
  // innermost run of containers around it from its component.
  if (inner_free || m->cycles) {
    remember_size(m, key, m->total - start);
  } else {
    *context_free = false;
  }
  return MEASURED;
}

MeasureResult measure_value(Measure* m, Value value, int32_t depth, bool* context_free) {
  if (depth >= NESTING_LIMIT) {
    *context_free = false;
    return add(m, static_cast<int64_t>(strlen("(recursion limit reached)")));
  }
  if (value.flag == 0) return add(m, int_size(value_as_int(value)));
  value.flag = 1;
  if (!is_reference_payload(value)) return add(m, SHORTEST_FLOAT);
  const ObjectSlot* s = object_slot(m->heap, value);
  if (s && slot_is_array(s) && (s->bits & STRING_BIT)) return add(m, 2 + int64_t{s->length});
  if (s && (slot_is_array(s) || slot_is_hash(s))) return measure_container(m, value, s, depth, context_free);
  return MEASURED;  // handles, function references and the rest: counted as nothing
}

// One run of the count from the start; what earlier runs remembered stays valid.
MeasureResult measure_run(Measure* m, Value value, int64_t visit_limit) {
  m->total = 0;
  m->visiting.count = 0;
  m->visit_limit = visit_limit;
  bool context_free = true;
  return measure_value(m, value, 0, &context_free);
}

}  // namespace

// Small or simply shared values are counted at once; larger ones again once their cycles are known,
// which remembers every container on none. Only shared structure along cycles can still take long.
int64_t text_size_at_least(Heap* heap, Value value, bool pretty) {
  Measure m{};
  m.heap = heap;
  m.pretty = pretty;
  MeasureResult r = measure_run(&m, value, BLIND_VISITS);
  if (r == UNKNOWN && container_slot(heap, value)) {
    Cycles cycles{};
    if (find_cycles(heap, value, &cycles)) {
      m.cycles = &cycles;
      forget_sizes(&m);
      r = measure_run(&m, value, m.visits + MEASURE_VISITS);
    }
    free_cycles(&cycles);
  }
  free(m.entries);
  free(m.pool);
  return r == UNKNOWN ? -1 : m.total;
}

// Whether the text of `value` certainly passes the text limit (with `extra` bytes after it). Only
// arrays and hashes can print far more than they hold.
static bool text_too_long(Heap* heap, Value value, bool pretty, int64_t extra) {
  const ObjectSlot* s = object_slot(heap, value);
  if (!s || (!slot_is_hash(s) && !(slot_is_array(s) && !(s->bits & STRING_BIT)))) return false;
  return text_size_at_least(heap, value, pretty) + extra >= MAX_TEXT_CAPACITY;
}

// ---- Host API -------------------------------------------------------------------------------------
int32_t value_to_string(Heap* heap, Value value, bool pretty, char** out, int32_t* length) {
  *out = nullptr;
  TextBuffer buffer{};
  VisitList visiting{};
  int32_t rc = text_too_long(heap, value, pretty, pretty ? 1 : 0)
                   ? ERROR_OUT_OF_MEMORY
                   : format_value(heap, &buffer, &visiting, value, pretty, 0);
  if (rc == 0 && pretty) rc = append_bytes(&buffer, "\n", 1);
  if (rc != 0) {
    free_text_buffer(&buffer);
    return rc;
  }
  *out = buffer.text;
  if (length) *length = buffer.length;
  return 0;
}

int32_t dump_value(Heap* heap, Value value, bool newline) {
  TextBuffer buffer{};
  VisitList visiting{};
  int32_t rc = text_too_long(heap, value, newline, newline ? 1 : 0)
                   ? ERROR_OUT_OF_MEMORY
                   : format_value(heap, &buffer, &visiting, value, newline, 0);
  if (rc == 0 && newline) rc = append_bytes(&buffer, "\n", 1);
  if (rc == 0) {
    fputs(buffer.text, stderr);
  } else {
    const char* message = error_message(rc);
    fprintf(stderr, "error while dumping value (%s)\n", message ? message : "?");
  }
  fflush(stderr);
  free_text_buffer(&buffer);
  return rc;
}

}  // namespace zel
