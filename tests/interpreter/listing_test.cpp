// The bytecode listing: the text of every operand form, function headers and line markers, switch
// tables and their skipping, single-function and whole-heap listings, error texts, memory failure, and
// cut-off code and bad switch operands, which must never be read past the end of the code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compiler/emit.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/listing.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

// The line of the instruction at pc.
std::string at(int64_t pc, const std::string& text) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%6lld: ", static_cast<long long>(pc));
  return prefix + text + "\n";
}

std::string header(const std::string& key, const std::string& script) {
  return "\nfunction " + key + " [" + script + "]\n";
}

std::string pops(int32_t from, int32_t to) {
  std::string text;
  for (int32_t pc = from; pc < to; pc++) text += at(pc, "pop");
  return text;
}

// A short forward jump at pc and its target.
std::string jump_at(int32_t pc, int32_t target) {
  return at(pc, "jump " + std::to_string(target - pc - 2) + " => " + std::to_string(target));
}

std::string switch_text(int64_t table_start, int64_t table_end, int32_t default_target) {
  return "switch table_start=" + std::to_string(table_start) + " table_end=" + std::to_string(table_end) +
         " default=" + std::to_string(default_target);
}

Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Value no_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(0); }

// A heap filled by hand as the compiler fills it: scripts in the script table; functions appended to
// the code buffer with their line entries, records in the function table and keys in their script.
struct TestHeap {
  Heap* heap = create_heap();
  Script* main = add_script("main");
  ~TestHeap() { destroy_heap(heap); }

  Script* add_script(const char* name) {
    Script* s = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
    name_table_set_copy(&heap->scripts, name, s);
    return s;
  }

  // A code buffer whose local position p is heap position code_length + p.
  CodeBuffer begin() {
    CodeBuffer c;
    init_code_buffer(&c, heap->code_length, false);
    return c;
  }

  // Appends bytes that belong to no function; returns their position.
  int32_t append(const Bytes& bytes) {
    int32_t start = heap->code_length;
    EXPECT_EQ(append_code(heap, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    return start;
  }

  void add_line(int32_t position, int32_t line) {
    if (heap->line_count == heap->line_capacity) {
      heap->line_capacity = heap->line_capacity ? 2 * heap->line_capacity : 8;
      heap->lines = static_cast<int32_t*>(heap_realloc(heap->lines, 8 * size_t(heap->line_capacity)));
    }
    heap->lines[2 * heap->line_count] = position;
    heap->lines[2 * heap->line_count + 1] = line;
    heap->line_count++;
  }

  // A function record for code already in the buffer.
  Function* add_record(Script* script, const char* key, int32_t start) {
    Function* f = static_cast<Function*>(heap_calloc(1, sizeof(Function)));
    if (heap->function_count == heap->function_capacity) {
      heap->function_capacity *= 2;
      heap->functions =
          static_cast<Function**>(heap_realloc(heap->functions, sizeof(Function*) * size_t(heap->function_capacity)));
    }
    *f = Function{uint32_t(heap->function_count),
                  start,
                  atoi(strrchr(key, '#') + 1),
                  0,
                  script,
                  heap->line_count,
                  heap->line_count};
    heap->functions[heap->function_count++] = f;
    name_table_set_copy(&script->functions, key, f);
    return f;
  }

  // Appends the code and line entries of `c`, which it frees, as the function `key` of `script`.
  Function* add_function(Script* script, const char* key, CodeBuffer* c) {
    EXPECT_EQ(c->base, heap->code_length);
    Function* f = add_record(script, key, append(Bytes(c->bytes, c->bytes + c->length)));
    for (int32_t i = 0; i < c->line_count; i++) add_line(c->lines[2 * i], c->lines[2 * i + 1]);
    f->end_line_entry = heap->line_count;
    free_code_buffer(c);
    return f;
  }

  Function* add_function(Script* script, const char* key, const Bytes& bytes) {
    CodeBuffer c = begin();
    emit_data(&c, bytes.data(), static_cast<int32_t>(bytes.size()));
    return add_function(script, key, &c);
  }

  // The listing, or "(null)".
  std::string list(Script* script, const char* key) {
    char* text = list_bytecode(heap, script, key);
    std::string listing = text ? text : "(null)";
    free(text);
    return listing;
  }

  // Trims the code buffer to its length, so that the sanitizers catch any read past the end.
  void fit_code() {
    heap->code = static_cast<uint8_t*>(realloc(heap->code, size_t(heap->code_length)));
    heap->code_capacity = heap->code_length;
  }
};

// Pads with zero bytes to a multiple of 4 in the heap, then writes a switch table (count, default,
// entries); returns the operand W of a switch that uses it.
uint32_t emit_switch_table(CodeBuffer* c, const std::vector<std::pair<int32_t, int32_t>>& entries,
                           int32_t default_target) {
  const uint8_t zero = 0;
  while (heap_position(c, c->length) % 4 != 0) emit_data(c, &zero, 1);
  Bytes table = cat({u32(uint32_t(entries.size())), u32(uint32_t(default_target))});
  for (auto [value, target] : entries) table = cat({table, u32(uint32_t(value)), u32(uint32_t(target))});
  emit_data(c, table.data(), static_cast<int32_t>(table.size()));
  return uint32_t(heap_position(c, c->length - static_cast<int32_t>(table.size()) + 8) / 4);
}

TEST(Listing, EmptyFunctionBodyIsThreeInstructions) {
  TestHeap h;
  CodeBuffer c = h.begin();
  emit_int(&c, 0);
  emit_int(&c, 1);
  emit_op(&c, OP_RETURN);
  int32_t s = h.add_function(h.main, "init#0", &c)->code_start;
  EXPECT_EQ(h.list(h.main, "init#0"),
            header("init#0", "main") + at(s, "const 0") + at(s + 1, "const 1") + at(s + 2, "return"));
}

TEST(Listing, InstructionTexts) {
  struct {
    Bytes code;
    const char* text;
  } cases[] = {
      {{0}, "pop"},
      {{1}, "popn"},
      {{24}, "eq_value"},
      {{27}, "lognot"},
      {{30}, "float_add"},
      {{39}, "float_ne"},
      {{40}, "return"},
      {{47}, "call2_native"},
      {{55}, "hash_set"},
      {{120}, "length"},
      {{121}, "const_string"},
      {{122}, "string_concat"},
      {{28, 0xFF}, "inc -1"},
      {{28, 0x80}, "inc -128"},
      {{29, 0xC0}, "dec -64"},
      {{62}, "const -1"},
      {{63}, "const 0"},
      {{95}, "const 32"},
      {{126}, "const 63"},
      {{127}, "const 64"},
      {{56, 0}, "const_p8 1"},
      {{56, 255}, "const_p8 256"},
      {{57, 0}, "const_n8 -1"},
      {{57, 255}, "const_n8 -256"},
      {{58, 0, 0}, "const_p16 1"},
      {{58, 255, 255}, "const_p16 65536"},
      {{59, 0, 1}, "const_n16 -257"},
      {{59, 255, 255}, "const_n16 -65536"},
      {cat({{60}, u32(123456)}), "const_i32 123456"},
      {cat({{60}, u32(0x80000000u)}), "const_i32 -2147483648"},
      {cat({{61}, u32(0x3FC00000u)}), "const_f32 1.500000"},
      {cat({{61}, u32(0xBE800000u)}), "const_f32 -0.250000"},
      {cat({{61}, u32(FUNCTION_REFERENCE_BASE + 3)}), "const_f32 0.000000"},
      {cat({{117}, u32(5)}), "load_local 5"},
      {cat({{118}, u32(0xFFFFFFFFu)}), "store_local -1"},
      {{128}, "store -64"},
      {{191}, "store -1"},
      {{192}, "load -64"},
      {{255}, "load -1"},
      {{125, 0}, "min"},
      {{125, 37}, "dbl_conv_up"},
      {{125, 48}, "dbl_fabs"},
      {{125, 67}, "dbl_atan2"},
      {{125, 73}, "is_shared"},
      {{125, 75}, "is_handle"},
      {{125, 38}, "(unknown_extended=38)"},
      {{125, 47}, "(unknown_extended=47)"},
      {{125, 74}, "(unknown_extended=74)"},
      {{125, 76}, "(unknown_extended=76)"},
      {{125, 255}, "(unknown_extended=255)"},
      {{123}, "(unknown=123)"},
      {{124}, "(unknown=124)"},
  };
  for (const auto& c : cases) {
    TestHeap h;
    int32_t s = h.add_function(h.main, "f#0", c.code)->code_start;
    EXPECT_EQ(h.list(h.main, "f#0"), header("f#0", "main") + at(s, c.text)) << c.text;
  }
}

TEST(Listing, JumpsShowDistanceAndTarget) {
  struct {
    Bytes code;
    const char* text;
    int64_t target;  // relative to the instruction
  } cases[] = {
      {{96, 0}, "branch 0", 2},
      {{97, 4}, "branch 260", 262},
      {{103, 255}, "branch 2047", 2049},
      {{104, 0}, "jump 0", 2},
      {{111, 255}, "jump 2047", 2049},
      {cat({{112}, u32(1000)}), "branch_long 1000", 1005},
      {cat({{113}, u32(uint32_t(-3))}), "jump_long -3", 2},
      {cat({{113}, u32(0x7FFFFFFF)}), "jump_long 2147483647", 5 + int64_t{0x7FFFFFFF}},
      {{114, 1}, "loop_i8 1", 0},
      {{114, 255}, "loop_i8 255", -254},
      {{115, 0, 1}, "loop_i16 256", -255},
      {{115, 255, 255}, "loop_i16 65535", -65534},
      {cat({{116}, u32(70000)}), "loop_i32 70000", -69999},
  };
  for (const auto& c : cases) {
    TestHeap h;
    int32_t s = h.add_function(h.main, "f#0", c.code)->code_start;
    std::string text = std::string(c.text) + " => " + std::to_string(s + c.target);
    EXPECT_EQ(h.list(h.main, "f#0"), header("f#0", "main") + at(s, text)) << c.text;
  }
}

// Two scripts, natives before and after; the whole heap lists from the first function to the end of
// the code, with markers in front of the instruction after each line entry's position.
TEST(Listing, WholeHeapWithHeadersAndLineMarkers) {
  TestHeap h;
  register_native(h.heap, "log#1", no_native);
  Script* lib = h.add_script("lib");

  CodeBuffer c = h.begin();
  int32_t top = c.length;
  emit_load(&c, -1);
  emit_int(&c, 5);
  emit_op(&c, OP_ARRAY_GET);
  emit_line_entry(&c, 3);
  int32_t exit = emit_forward_jump(&c, true);
  emit_store(&c, -70);
  emit_loop(&c, top);
  patch_forward_jump(&c, exit);
  emit_op(&c, OP_RETURN);
  int32_t f = h.add_function(lib, "walk#1", &c)->code_start;

  c = h.begin();
  emit_op_u32(&c, OP_LOAD_LOCAL, 2);
  emit_extended(&c, EX_SQRT);
  emit_line_entry(&c, 8);
  emit_op(&c, OP_RETURN);
  int32_t g = h.add_function(h.main, "init#0", &c)->code_start;
  int32_t native = h.heap->code_length;
  register_native(h.heap, "print#1", no_native);

  EXPECT_EQ(h.list(nullptr, nullptr),
            header("walk#1", "lib") + at(f, "load -1") + at(f + 1, "const 5") + at(f + 2, "array_get") + "line=3\n" +
                at(f + 3, "branch 5 => " + std::to_string(f + 10)) + at(f + 5, "const_n8 -71") + at(f + 7, "storen") +
                at(f + 8, "loop_i8 9 => " + std::to_string(f)) + at(f + 10, "return") + header("init#0", "main") +
                at(g, "load_local 2") + at(g + 5, "sqrt") + "line=8\n" + at(g + 7, "return") + at(native, "pop"));
}

TEST(Listing, SingleFunctionStopsAtTheNextFunction) {
  TestHeap h;
  int32_t f = h.add_function(h.main, "f#0", Bytes{63, 40})->code_start;
  int32_t g = h.add_function(h.main, "g#1", Bytes{255, 40})->code_start;
  int32_t loose = h.append({64});
  EXPECT_EQ(h.list(h.main, "f#0"), header("f#0", "main") + at(f, "const 0") + at(f + 1, "return"));
  // The last function runs to the end of the code.
  EXPECT_EQ(h.list(h.main, "g#1"),
            header("g#1", "main") + at(g, "load -1") + at(g + 1, "return") + at(loose, "const 1"));
}

// A next function that starts inside an instruction still ends a single-function listing; the whole
// heap lists on without its header.
TEST(Listing, InstructionRunningIntoTheNextFunction) {
  TestHeap h;
  int32_t s = h.append(cat({{63, 60}, u32(0x04030201), {40}}));
  h.add_record(h.main, "f#0", s);
  h.add_record(h.main, "g#0", s + 3);
  std::string f = header("f#0", "main") + at(s, "const 0") + at(s + 1, "const_i32 67305985");
  EXPECT_EQ(h.list(h.main, "f#0"), f);
  EXPECT_EQ(h.list(nullptr, nullptr), f + at(s + 6, "return"));
}

TEST(Listing, HeapWithoutFunctionsListsFromZero) {
  TestHeap h;
  register_native(h.heap, "log#1", no_native);
  int32_t loose = h.append({66, 40});
  EXPECT_GE(loose, 2);
  EXPECT_EQ(h.list(nullptr, nullptr), pops(0, loose) + at(loose, "const 3") + at(loose + 1, "return"));
}

TEST(Listing, ErrorTexts) {
  TestHeap h;
  h.add_function(h.main, "f#0", Bytes{40});
  Script* unnamed = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
  struct {
    Script* script;
    const char* key;
    const char* text;
  } cases[] = {
      {nullptr, "f#0", "error: invalid script reference\n"},
      {h.main, "f#1", "error: unknown function f#1 in main\n"},
      {h.main, "", "error: unknown function  in main\n"},
      {unnamed, "f#0", "error: unknown function f#0 in ?\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.list(c.script, c.key), c.text) << c.key;
  free_script(unnamed);
}

TEST(Listing, NothingToListIsNull) {
  TestHeap h;
  h.add_record(h.main, "empty#0", h.heap->code_length);
  EXPECT_EQ(list_bytecode(h.heap, h.main, "empty#0"), nullptr);
  EXPECT_EQ(list_bytecode(h.heap, nullptr, nullptr), nullptr);
}

// switch over 1 and 3..5 with a default; the table after the skip jump is listed as its header and
// two case lines, its alignment bytes as pop, and then stepped over.
TEST(Listing, SwitchListsCasesAndSkipsItsTable) {
  TestHeap h;
  const uint8_t filler[] = {0, 0, 0, 0};
  h.append(Bytes(filler, filler + (4 - (h.heap->code_length + 8) % 4 + 2) % 4));  // leaves 2 alignment bytes
  CodeBuffer c = h.begin();
  emit_int(&c, 3);
  emit_op_u32(&c, OP_SWITCH, 0);
  int32_t skip = emit_forward_jump(&c, false);
  int32_t s = c.base, table = heap_position(&c, c.length) + 2, body = table + 32;
  uint32_t w = emit_switch_table(&c, {{1, body}, {3, -(body + 2)}, {5, 0}}, body + 4);
  write_u32(c.bytes + 2, w);
  patch_forward_jump(&c, skip);
  for (int32_t v : {10, 20, 0}) {
    emit_int(&c, v);
    emit_op(&c, OP_RETURN);
  }
  h.add_function(h.main, "pick#1", &c);
  EXPECT_EQ(w, uint32_t(table + 8) / 4);
  std::string cases = "        | case 1 => " + std::to_string(body) + "\n" + "        | case 3..5 => " +
                      std::to_string(body + 2) + "\n";
  EXPECT_EQ(h.list(h.main, "pick#1"),
            header("pick#1", "main") + at(s, "const 3") + at(s + 1, switch_text(table, body, body + 4)) + cases +
                jump_at(s + 6, body) + pops(s + 8, table) + at(body, "const 10") + at(body + 1, "return") +
                at(body + 2, "const 20") + at(body + 3, "return") + at(body + 4, "const 0") + at(body + 5, "return"));
}

// An inner switch's table closes before the outer one's; both are stepped over.
TEST(Listing, NestedSwitchTablesAreBothSkipped) {
  TestHeap h;
  CodeBuffer c = h.begin();
  emit_op_u32(&c, OP_SWITCH, 0);
  emit_op_u32(&c, OP_SWITCH, 0);
  int32_t inner_skip = emit_forward_jump(&c, false);
  uint32_t inner = emit_switch_table(&c, {}, 0);
  patch_forward_jump(&c, inner_skip);
  int32_t outer_skip = emit_forward_jump(&c, false);
  uint32_t outer = emit_switch_table(&c, {}, 0);
  patch_forward_jump(&c, outer_skip);
  emit_op(&c, OP_RETURN);
  write_u32(c.bytes + 1, outer);
  write_u32(c.bytes + 6, inner);
  int32_t s = h.add_function(h.main, "f#0", &c)->code_start;
  int32_t end = h.heap->code_length;
  int32_t inner_end = int32_t(4 * inner), outer_end = int32_t(4 * outer);
  EXPECT_EQ(h.list(h.main, "f#0"), header("f#0", "main") + at(s, switch_text(outer_end - 8, outer_end, 0)) +
                                       at(s + 5, switch_text(inner_end - 8, inner_end, 0)) +
                                       jump_at(s + 10, inner_end) + pops(s + 12, inner_end - 8) +
                                       jump_at(inner_end, end - 1) + pops(inner_end + 2, outer_end - 8) +
                                       at(end - 1, "return"));
}

TEST(Listing, OutOfMemoryGivesTheInternalErrorText) {
  TestHeap h;
  CodeBuffer c = h.begin();
  for (int32_t i = 0; i < 40; i++) {
    emit_int(&c, i * 1000);
    emit_line_entry(&c, i);
  }
  int32_t at_switch = c.length;
  emit_op_u32(&c, OP_SWITCH, 0);
  write_u32(c.bytes + at_switch + 1, emit_switch_table(&c, {{1, 2}, {3, -4}, {5, 0}}, 0));
  emit_op(&c, OP_RETURN);
  h.add_function(h.main, "f#0", &c);
  std::string full = h.list(nullptr, nullptr);
  ASSERT_GT(full.size(), 1000u);
  int32_t failures = 0;
  for (int64_t n = 0; n < 100; n++) {
    fail_allocation_after(n);
    std::string text = h.list(nullptr, nullptr);
    fail_allocation_after(-1);
    if (text == full) break;
    EXPECT_EQ(text, "internal error occurred") << n;
    failures++;
  }
  EXPECT_GE(failures, 3);
  fail_allocation_after(0);
  EXPECT_EQ(h.list(h.main, "g#0"), "internal error occurred");
  fail_allocation_after(-1);
}

// Instructions whose operands the end of the code cuts off print their opcode and end the listing.
TEST(Listing, CutOffInstructionsAreNotReadPastTheEnd) {
  struct {
    Bytes code;
    int32_t opcode_at;
  } cases[] = {
      {{28}, 0},  {{57}, 0},           {{58, 1}, 0},     {{60, 1, 2}, 0}, {{61, 0, 0, 0}, 0}, {{63, 113, 1}, 1},
      {{114}, 0}, {{116, 1, 2, 3}, 0}, {{119, 1, 2}, 0}, {{125}, 0},      {{103}, 0},
  };
  for (const auto& c : cases) {
    TestHeap h;
    int32_t s = h.add_function(h.main, "f#0", c.code)->code_start;
    h.fit_code();
    uint8_t op = c.code[size_t(c.opcode_at)];
    std::string text = header("f#0", "main") + (c.opcode_at ? at(s, "const 0") : "") +
                       at(s + c.opcode_at, "(truncated=" + std::to_string(op) + ")");
    EXPECT_EQ(h.list(h.main, "f#0"), text) << int(op);
  }
}

TEST(Listing, SwitchOperandsOutsideTheCode) {
  int32_t s = TestHeap().heap->code_length;
  uint32_t past_end = uint32_t(s + 6 + 4) / 4;  // entries would start after the code's last byte
  for (uint32_t w : {0u, 1u, past_end, 0xFFFFFFFFu}) {
    TestHeap t;
    t.add_function(t.main, "f#0", cat({{119}, u32(w), {40}}));
    t.fit_code();
    EXPECT_EQ(t.list(t.main, "f#0"),
              header("f#0", "main") + at(s, "switch (bad_table=" + std::to_string(w) + ")") + at(s + 5, "return"));
  }
}

// Tables cut off by the end of the code: the entries inside are listed, a range without its closing
// entry is not, and listing ends at the end of the code.
TEST(Listing, SwitchTablesCutOffByTheEnd) {
  struct {
    int32_t count;
    std::vector<int32_t> words;
    const char* cases;
  } cases[] = {
      {0, {}, ""},
      {2, {7, 99}, "        | case 7 => 99\n"},
      {0x7FFFFFFF, {7, 99, 8, 98}, "        | case 7 => 99\n        | case 8 => 98\n"},
      {2, {3, -50}, ""},
      {3, {3, -50, 4}, ""},
  };
  for (const auto& c : cases) {
    TestHeap h;
    int32_t s = h.heap->code_length;
    int32_t table = (s + 5 + 3) / 4 * 4;
    Bytes code =
        cat({{119}, u32(uint32_t(table + 8) / 4), Bytes(size_t(table - s - 5), 0), u32(uint32_t(c.count)), u32(0)});
    for (int32_t word : c.words) code = cat({code, u32(uint32_t(word))});
    h.add_function(h.main, "f#0", code);
    h.fit_code();
    int64_t end = table + 8 + 8 * int64_t{c.count};
    EXPECT_EQ(h.list(h.main, "f#0"),
              header("f#0", "main") + at(s, switch_text(table, end, 0)) + c.cases + pops(s + 5, table))
        << c.count;
  }
}

// A negative entry count ends the table before it starts: nothing is skipped and its header words are
// listed as instructions.
TEST(Listing, NegativeSwitchCountSkipsNothing) {
  TestHeap h;
  int32_t s = h.heap->code_length;
  int32_t table = (s + 5 + 3) / 4 * 4;
  h.add_function(
      h.main, "f#0",
      cat({{119}, u32(uint32_t(table + 8) / 4), Bytes(size_t(table - s - 5), 0), u32(uint32_t(-3)), u32(0), {40}}));
  h.fit_code();
  EXPECT_EQ(h.list(h.main, "f#0"), header("f#0", "main") + at(s, switch_text(table, table - 16, 0)) +
                                       pops(s + 5, table) + at(table, "load -3") + at(table + 1, "load -1") +
                                       at(table + 2, "load -1") + at(table + 3, "load -1") +
                                       pops(table + 4, table + 8) + at(table + 8, "return"));
}

}  // namespace
}  // namespace zel
