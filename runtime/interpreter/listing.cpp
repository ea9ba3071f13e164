// The bytecode listing; see listing.h. It only reads the heap. Every operand, switch table and table
// entry is checked against the end of the code first, so cut-off code and bad switch operands list
// as text instead of reading past the buffer.
#include "runtime/interpreter/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/bytecode.h"

namespace zel {

static const char OUT_OF_MEMORY_TEXT[] = "internal error occurred";
static const char UNKNOWN_NAME[] = "?";

// ---- Text -----------------------------------------------------------------------------------------
// The listing grows one TextBuffer and ignores the result of each append: the buffer's failure is
// sticky, and finish_text looks at it once.
static void text_put(TextBuffer* t, const char* chars, size_t count) {
  append_bytes(t, chars, count <= MAX_TEXT_CAPACITY ? static_cast<int32_t>(count) : -1);
}

static void text_puts(TextBuffer* t, const char* chars) { text_put(t, chars, strlen(chars)); }

// `value` in decimal, right-aligned in `width` characters; the listing's hot path, kept off printf.
static void text_number(TextBuffer* t, int64_t value, int32_t width) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--p = '-';
  while (end - p < width) *--p = ' ';
  text_put(t, p, static_cast<size_t>(end - p));
}

// The finished text; after a failure the partial text gives way to the out-of-memory message, written
// into the old buffer when it has room, so that reporting the failure needs no new memory.
static char* finish_text(TextBuffer* t) {
  if (!t->failed) return t->text;
  if (t->text && t->capacity >= static_cast<int32_t>(sizeof OUT_OF_MEMORY_TEXT)) {
    memcpy(t->text, OUT_OF_MEMORY_TEXT, sizeof OUT_OF_MEMORY_TEXT);
    return t->text;
  }
  free(t->text);
  return heap_strdup(OUT_OF_MEMORY_TEXT);
}

// ---- Names ----------------------------------------------------------------------------------------
// The key under which `table` holds `value`; tables map names to records, so this is a reverse lookup.
static const char* key_of(const NameTable* table, const void* value) {
  for (uint32_t i = 0; value && i < table->slot_count; i += 2) {
    if (table->slots[i + 1] == value) return static_cast<const char*>(table->slots[i]);
  }
  return UNKNOWN_NAME;
}

static const char* script_name(const Heap* heap, const Script* script) { return key_of(&heap->scripts, script); }

static const char* function_key(const Function* f) {
  return f->script ? key_of(&f->script->functions, f) : UNKNOWN_NAME;
}

// ---- Switch tables still ahead --------------------------------------------------------------------
// Pairs (table start, table end) noted by the switches listed so far, the most recent last.
struct TableStack {
  int32_t* pairs;
  int32_t count;
  int32_t capacity;
};

static bool push_table(TableStack* s, int32_t start, int32_t end) {
  if (s->count == s->capacity) {
    void* pairs = s->pairs;
    if (grow_buffer(&pairs, &s->capacity, int64_t{s->count} + 1, 2 * sizeof(int32_t), Growth{8, 0x0FFFFFFF, false}) !=
        0)
      return false;
    s->pairs = static_cast<int32_t*>(pairs);
  }
  s->pairs[2 * s->count] = start;
  s->pairs[2 * s->count + 1] = end;
  s->count++;
  return true;
}

// Where listing goes on after an instruction ending at `next`: past the most recent table when it
// starts there. Tables are dropped once reached or passed, which lets an enclosing switch's table
// come up next (the tables of nested switches close in reverse order).
static int32_t skip_tables(TableStack* s, int32_t next) {
  while (s->count > 0) {
    int32_t start = s->pairs[2 * (s->count - 1)];
    if (start > next) break;
    if (start == next) next = s->pairs[2 * (s->count - 1) + 1];
    s->count--;
  }
  return next;
}

// ---- Instructions ---------------------------------------------------------------------------------
enum OperandForm {
  FORM_PLAIN,       // the mnemonic alone
  FORM_SLOT,        // inc, dec: signed 8-bit slot offset
  FORM_INT,         // integer constants, printed with their value
  FORM_FLOAT,       // const_f32
  FORM_SHORT_JUMP,  // branch, jump: 11-bit forward distance from pc + 2
  FORM_LONG_JUMP,   // branch_long, jump_long: signed distance from pc + 5
  FORM_LOOP,        // loop_i8, loop_i16, loop_i32: distance back from pc + 1
  FORM_GLOBAL,      // load_local, store_local
  FORM_SWITCH,
  FORM_EXTENDED,
  FORM_STORE,
  FORM_LOAD,
  FORM_UNKNOWN,  // 123 and 124
};

static OperandForm operand_form(uint8_t op) {
  if (op == OP_INC || op == OP_DEC) return FORM_SLOT;
  if ((op >= OP_CONST_P8 && op <= OP_CONST_I32) || is_small_const(op)) return FORM_INT;
  if (op == OP_CONST_F32) return FORM_FLOAT;
  if (op >= OP_BRANCH && op <= OP_JUMP_LAST) return FORM_SHORT_JUMP;
  if (op == OP_BRANCH_LONG || op == OP_JUMP_LONG) return FORM_LONG_JUMP;
  if (op >= OP_LOOP_I8 && op <= OP_LOOP_I32) return FORM_LOOP;
  if (op == OP_LOAD_LOCAL || op == OP_STORE_LOCAL) return FORM_GLOBAL;
  if (op == OP_SWITCH) return FORM_SWITCH;
  if (op == OP_EXTENDED) return FORM_EXTENDED;
  if (op == OP_LEAVE || op == OP_LEAVE2) return FORM_UNKNOWN;
  if (op >= OP_LOAD) return FORM_LOAD;
  if (op >= OP_STORE) return FORM_STORE;
  return FORM_PLAIN;
}

// The listing's name of an extended sub-opcode, or null (see extended_is_listed).
static const char* listed_extended_mnemonic(uint8_t sub) {
  return extended_is_listed(sub) ? extended_mnemonic(sub) : nullptr;
}

// The operand of a loop: loop_i32 reads it signed, as the interpreter does.
static int32_t loop_distance(const uint8_t* code) {
  if (code[0] == OP_LOOP_I8) return code[1];
  if (code[0] == OP_LOOP_I16) return static_cast<int32_t>(read_u16(code + 1));
  return read_i32(code + 1);
}

static float float_of_bits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// "name value", and "name distance => target" for jumps and loops.
static void name_and_number(TextBuffer* t, const char* name, int64_t value) {
  text_puts(t, name);
  text_put(t, " ", 1);
  text_number(t, value, 0);
}

static void jump_text(TextBuffer* t, const char* name, int32_t distance, int64_t target) {
  name_and_number(t, name, distance);
  text_put(t, " => ", 4);
  text_number(t, target, 0);
}

// The text of a whole instruction other than switch, without its line feed. Targets are worked out
// in 64 bits: a 32-bit distance added to pc must not overflow.
static void write_instruction(TextBuffer* t, const uint8_t* code, int32_t pc) {
  uint8_t op = code[0];
  const char* name = opcode_mnemonic(op);
  int32_t value = 0;
  switch (operand_form(op)) {
    case FORM_PLAIN: return text_puts(t, name);
    case FORM_SLOT: return name_and_number(t, name, static_cast<int8_t>(code[1]));
    case FORM_INT: decode_int_const(code, &value); return name_and_number(t, name, value);
    case FORM_FLOAT: append_text(t, "%s %f", name, static_cast<double>(float_of_bits(read_u32(code + 1)))); return;
    case FORM_SHORT_JUMP: value = short_jump_distance(code); return jump_text(t, name, value, int64_t{pc} + 2 + value);
    case FORM_LONG_JUMP: value = read_i32(code + 1); return jump_text(t, name, value, int64_t{pc} + 5 + value);
    case FORM_LOOP: value = loop_distance(code); return jump_text(t, name, value, int64_t{pc} + 1 - value);
    case FORM_GLOBAL: return name_and_number(t, name, read_i32(code + 1));
    case FORM_EXTENDED:
      if (const char* sub = listed_extended_mnemonic(code[1])) return text_puts(t, sub);
      append_text(t, "(unknown_extended=%d)", code[1]);
      return;
    case FORM_STORE: return name_and_number(t, name, store_offset(op));
    case FORM_LOAD: return name_and_number(t, name, load_offset(op));
    case FORM_SWITCH:
    case FORM_UNKNOWN: break;
  }
  append_text(t, "(unknown=%d)", op);
}

// ---- The listing ----------------------------------------------------------------------------------
struct Listing {
  const Heap* heap;
  TextBuffer text;
  TableStack tables;
  int32_t next_function;  // function table position of the next header
  int32_t next_line;      // line table index of the next marker
  bool single;            // one function only: stop at the next function's start
  bool header_done;
};

// One line per table entry that lies wholly inside the code; a range needs its closing entry too.
static void list_cases(Listing* l, SwitchTable table, int64_t entries_at) {
  int64_t room = (l->heap->code_length - entries_at) / 8;
  int64_t count = table.count < room ? table.count : room;
  for (int32_t i = 0; i < count; i++) {
    int32_t value = table.value(i), target = table.target(i);
    if (target >= 0) {
      append_text(&l->text, "        | case %d => %d\n", value, target);
    } else if (i + 1 < count) {
      append_text(&l->text, "        | case %d..%d => %" PRId64 "\n", value, table.value(i + 1), -int64_t{target});
      i++;
    }
  }
}

// The switch header and its cases, noting the table for skipping. A table whose header is not inside
// the code prints the raw operand instead.
static void list_switch(Listing* l, uint32_t word_index) {
  int64_t entries_at = 4 * int64_t{word_index};
  int64_t table_start = entries_at - 8;
  if (table_start < 0 || entries_at > l->heap->code_length) {
    append_text(&l->text, "switch (bad_table=%u)\n", word_index);
    return;
  }
  SwitchTable table = switch_table(l->heap->code, word_index);
  int64_t table_end = entries_at + 8 * int64_t{table.count};
  append_text(&l->text, "switch table_start=%" PRId64 " table_end=%" PRId64 " default=%d\n", table_start, table_end,
              table.default_target);
  list_cases(l, table, entries_at);
  int64_t skip_to = table_end < l->heap->code_length ? table_end : l->heap->code_length;
  if (table.count >= 0 && !push_table(&l->tables, static_cast<int32_t>(table_start), static_cast<int32_t>(skip_to)))
    l->text.failed = true;
}

// Lists the instruction at pc and returns where the next one begins. One cut off by the end of the
// code prints its opcode and ends the listing.
static int32_t list_instruction(Listing* l, int32_t pc) {
  const uint8_t* code = l->heap->code + pc;
  int32_t length = instruction_length(code[0]);
  text_number(&l->text, pc, 6);
  text_put(&l->text, ": ", 2);
  if (length > l->heap->code_length - pc) {
    append_text(&l->text, "(truncated=%d)\n", code[0]);
    return l->heap->code_length;
  }
  if (code[0] == OP_SWITCH) {
    list_switch(l, read_u32(code + 1));
  } else {
    write_instruction(&l->text, code, pc);
    text_put(&l->text, "\n", 1);
  }
  return pc + length;
}

// Prints the header of the function that starts at pc. Records whose start an instruction or a table
// stepped over get no header. False when a single-function listing has reached the next function.
static bool list_headers(Listing* l, int32_t pc) {
  const Heap* heap = l->heap;
  for (; l->next_function < heap->function_count; l->next_function++) {
    const Function* f = heap->functions[l->next_function];
    if (!f) continue;
    if (f->code_start > pc) break;
    if (l->single && l->header_done) return false;
    if (f->code_start < pc) continue;
    append_text(&l->text, "\nfunction %s [%s]\n", function_key(f), script_name(heap, f->script));
    l->header_done = true;
  }
  return true;
}

// Prints the markers of the line entries at pc; entries that lie behind pc are passed.
static void list_line_markers(Listing* l, int32_t pc) {
  const Heap* heap = l->heap;
  for (; l->next_line < heap->line_count; l->next_line++) {
    const int32_t* entry = heap->lines + 2 * static_cast<size_t>(l->next_line);
    if (entry[0] > pc) break;
    if (entry[0] != pc) continue;
    text_put(&l->text, "line=", 5);
    text_number(&l->text, entry[1], 0);
    text_put(&l->text, "\n", 1);
  }
}

static void list_code(Listing* l, int32_t pc) {
  while (pc < l->heap->code_length && !l->text.failed && list_headers(l, pc)) {
    list_line_markers(l, pc);
    pc = skip_tables(&l->tables, list_instruction(l, pc));
  }
}

// The function table position of `f`, or -1 when the table does not hold it.
static int32_t function_position(const Heap* heap, const Function* f) {
  if (f->index < static_cast<uint32_t>(heap->function_count) && heap->functions[f->index] == f)
    return static_cast<int32_t>(f->index);
  for (int32_t i = 1; i < heap->function_count; i++) {
    if (heap->functions[i] == f) return i;
  }
  return -1;
}

static int32_t first_function(const Heap* heap) {
  int32_t i = 1;
  while (i < heap->function_count && !heap->functions[i]) i++;
  return i;
}

static char* error_unknown_function(const Heap* heap, const Script* script, const char* key) {
  TextBuffer t{};
  append_text(&t, "error: unknown function %s in %s\n", key, script_name(heap, script));
  return finish_text(&t);
}

char* list_bytecode(Heap* heap, Script* script, const char* key) {
  if (!heap) return nullptr;
  Listing l{};
  l.heap = heap;
  int32_t start = 0;
  if (key) {
    if (!script) {
      append_text(&l.text, "error: invalid script reference\n");
      return finish_text(&l.text);
    }
    const Function* f = static_cast<const Function*>(name_table_get(&script->functions, key));
    l.next_function = f ? function_position(heap, f) : -1;
    if (l.next_function < 0) return error_unknown_function(heap, script, key);
    l.single = true;
    l.next_line = f->first_line_entry < 0 ? 0 : f->first_line_entry;
    start = f->code_start;
  } else {
    l.next_function = first_function(heap);
    if (l.next_function < heap->function_count) start = heap->functions[l.next_function]->code_start;
  }
  if (start < 0 || start >= heap->code_length) return nullptr;
  list_code(&l, start);
  free(l.tables.pairs);
  return finish_text(&l.text);
}

}  // namespace zel
