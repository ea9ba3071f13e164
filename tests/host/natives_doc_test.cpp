// docs/natives.md documents exactly the natives that the host's script heap registers: every
// registered native has its row, and no row names a native that no heap has.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "host/host.h"
#include "runtime/heap/heap_internal.h"
#include "tests/host/doc_examples.h"

namespace zel {
namespace {

std::set<std::string> registered_natives() {
  std::set<std::string> names;
  Heap* heap = make_application_heap();
  if (!heap) return names;
  for (uint32_t i = 0; i < heap->native_names.slot_count; i += 2)
    if (heap->native_names.slots[i] && heap->native_names.slots[i + 1])
      names.insert(static_cast<const char*>(heap->native_names.slots[i]));
  destroy_heap(heap);
  return names;
}

// The natives that have a row of their own: table rows whose first cell is a quoted "name#arity".
std::multiset<std::string> documented_natives(const std::string& markdown) {
  std::multiset<std::string> names;
  std::regex row(R"(^\| *"([a-z0-9_]+#[0-9]+)\" *\|)");
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) names.insert(m[1]);
  }
  return names;
}

TEST(NativesReference, DocumentsEveryRegisteredNativeOnce) {
  std::set<std::string> registered = registered_natives();
  ASSERT_FALSE(registered.empty());
  std::multiset<std::string> documented =
      documented_natives(read_text_file(std::string(ZEL_SOURCE_DIR) + "/docs/natives.md"));
  for (const std::string& name : registered)
    EXPECT_EQ(documented.count(name), 1u)
        << "docs/natives.md must document the native \"" << name << "\" in exactly one row: add the line\n"
        << "| \"" << name << "\" | its parameters | its result | its second result (or -) | its messages |\n"
        << "to the table of its family (start a new section \"## Family\" with that table header if the family is "
           "new).";
  for (const std::string& name : documented)
    EXPECT_TRUE(registered.count(name)) << "docs/natives.md documents \"" << name
                                        << "\", which the application's heap (make_application_heap) does not register:"
                                        << " remove its row, or register the native.";
}

}  // namespace
}  // namespace zel
