// `zel check` on a table of wrong programs: the exact diagnostics (position, named identifier or
// function, source line and caret) and the exit status; and plain `zel` keeping its short messages.
#include <gtest/gtest.h>

#include "tests/host/doc_examples.h"

namespace zel {
namespace {

// One row of the table: the script files to check and the complete result they must give.
// ReportsExactly turns the row into a DocExample, runs it and compares status and error text.
struct CheckCase {
  // Serves as both test name and directory name, so it has to be unique in the table and, by
  // GoogleTest's rule, made of letters, digits and underscores.
  const char* name;
  const char* main;  // game/main.zel
  const char* util;  // game/util.zel, or null
  // 1 when the text holds an error, 0 for a clean program and also for one that only draws
  // warnings.
  int status;
  // The whole error text, empty for a clean program. Columns count from 1 and a tab counts as one:
  // in "\tlog(x + y);" the y is the tenth character, hence 3:10. The caret line repeats the
  // leading tab and then uses spaces, here 8, so the caret lines up at any tab width.
  const char* expected;
};

// Many rows pair a reported case with a near miss. The hint "(helper#1 exists)" appears when the
// name is known with another arity, and is absent for helper#2 when no helper exists. A variable
// draws the operator warning if it only ever holds one kind: f gets 0.5 and 2.5 and is reported,
// while mixed gets 1.5 and then 2 and is not. counter++ does not count as a read, but the loop's i
// < 2 does, and neither name in var (r, e) is reported. When adding a row, count line and column
// from the script text.
const CheckCase CASES[] = {
    {"undefined_variable", "function init() {\n\tvar x = 1;\n\tlog(x + y);\n}\n", nullptr, 1,
     "game/main.zel:3:10: error: undefined variable name 'y'\n\tlog(x + y);\n\t        ^\n"},
    {"undefined_function_with_other_arity", "function helper(a) { return a; }\nfunction init() { helper(1, 2); }\n",
     nullptr, 1,
     "game/main.zel:2:19: error: undefined function 'helper#2' (helper#1 exists)\n"
     "function init() { helper(1, 2); }\n                  ^\n"},
    {"undefined_function_with_native_arity", "function init() { log(1, 2); }\n", nullptr, 1,
     "game/main.zel:1:19: error: undefined function 'log#2' (log#1 exists)\nfunction init() { log(1, 2); }\n"
     "                  ^\n"},
    {"undefined_function_called_over_lines", "function init() {\n\tlog(helper(1,\n\t\t2));\n}\n", nullptr, 1,
     "game/main.zel:2:6: error: undefined function 'helper#2'\n\tlog(helper(1,\n\t    ^\n"},
    {"undefined_function_reference", "function init() { var f = missing#1; f(1); }\n", nullptr, 1,
     "game/main.zel:1:27: error: undefined function 'missing#1'\nfunction init() { var f = missing#1; f(1); }\n"
     "                          ^\n"},
    {"duplicate_local", "function init() { var a = 1, a = 2; log(a); }\n", nullptr, 1,
     "game/main.zel:1:30: error: duplicate variable name 'a' in current scope\n"
     "function init() { var a = 1, a = 2; log(a); }\n                             ^\n"},
    {"duplicate_parameter", "function f(a, a) { }\nfunction init() { }\n", nullptr, 1,
     "game/main.zel:1:15: error: duplicate parameter name 'a'\nfunction f(a, a) { }\n              ^\n"},
    {"duplicate_constant_in_enumeration", "const { A, B, A };\nfunction init() { }\n", nullptr, 1,
     "game/main.zel:1:15: error: duplicate constant 'A'\nconst { A, B, A };\n              ^\n"},
    {"duplicate_function", "function f() { }\nfunction f() { }\nfunction init() { }\n", nullptr, 1,
     "game/main.zel:2:10: error: duplicate function name 'f#0'\nfunction f() { }\n         ^\n"},
    {"missing_native", "function g(x);\nfunction init() { }\n", nullptr, 1,
     "game/main.zel:1:10: error: native function 'g#1' not present\nfunction g(x);\n         ^\n"},
    {"unknown_constant_index", "function init() { var a = [1]; log(a->NOPE); }\n", nullptr, 1,
     "game/main.zel:1:39: error: unknown constant name 'NOPE'\nfunction init() { var a = [1]; log(a->NOPE); }\n"
     "                                      ^\n"},
    {"intrinsic_arity", "function init() { log(sqrt(1.0, 2.0)); }\n", nullptr, 1,
     "game/main.zel:1:23: error: improper number of function parameters for 'sqrt'\n"
     "function init() { log(sqrt(1.0, 2.0)); }\n                      ^\n"},
    {"range_without_spaces", "function init() {\n\tswitch (2) { case 1..5: log(1); }\n}\n", nullptr, 1,
     "game/main.zel:2:20: error: invalid float constant (a range needs spaces around '..', as in 1 .. 5)\n"
     "\tswitch (2) { case 1..5: log(1); }\n\t                  ^\n"},
    {"else_after_unbraced_if", "function init() {\n\tif (1) log(1); else log(2);\n}\n", nullptr, 1,
     "game/main.zel:2:17: error: expected statement or '}' ('else' follows only a braced block: if (c) { ... } "
     "else ...)\n\tif (1) log(1); else log(2);\n\t               ^\n"},
    {"unclosed_string", "function init() { log(\"abc); }\n", nullptr, 1,
     "game/main.zel:1:23: error: unclosed string literal\nfunction init() { log(\"abc); }\n"
     "                      ^\n"},
    {"missing_import", "import \"game/nothere\";\nfunction init() { }\n", nullptr, 1,
     "game/main.zel:1:8: error: script game/nothere not found\nimport \"game/nothere\";\n       ^\n"},
    {"error_in_import", "import \"game/util\";\nfunction init() { helper(1); }\n",
     "function helper(a) {\n\treturn a + b;\n}\n", 1,
     "game/util.zel:2:13: error: undefined variable name 'b'\n\treturn a + b;\n\t           ^\n"},
    {"clean_program", "function init() {\n\tvar a = 1.5;\n\tlog({a * 2.0});\n}\n", nullptr, 0, ""},
    {"literal_operands",
     "function init() {\n\tlog(\"a\" + \"b\");\n\tlog(1.5 + 1);\n\tlog(2 < 2.5);\n\tlog(3 -1.5);\n\tlog(- 1.5);\n}\n",
     nullptr, 0,
     "game/main.zel:2:10: warning: '+' works on integers, but \"a\" is a string: join strings in braces, as in {a, b}\n"
     "\tlog(\"a\" + \"b\");\n\t        ^\n"
     "game/main.zel:3:10: warning: '+' works on integers, but 1.5 is a float: write float arithmetic in braces, as in "
     "{a + b}\n\tlog(1.5 + 1);\n\t        ^\n"
     "game/main.zel:4:8: warning: '<' works on integers, but 2.5 is a float: write float arithmetic in braces, as in "
     "{a < b}\n\tlog(2 < 2.5);\n\t      ^\n"
     "game/main.zel:5:8: warning: '-' works on integers, but -1.5 is a float: write float arithmetic in braces, as in "
     "{a - b}\n\tlog(3 -1.5);\n\t      ^\n"
     "game/main.zel:6:6: warning: '-' works on integers, but 1.5 is a float: write float arithmetic in braces, as in "
     "{a - b}\n\tlog(- 1.5);\n\t    ^\n"},
    {"variables_that_hold_one_kind",
     "function init() {\n\tvar f = 0.5, s = \"x\", mixed = 1.5;\n\tmixed = 2;\n\tf = 2.5;\n"
     "\tlog([f * 2, s + 1, mixed + 1, {f * 2.0}, {s, 1}]);\n}\n",
     nullptr, 0,
     "game/main.zel:5:9: warning: '*' works on integers, but 'f' only ever holds a float: write float arithmetic in "
     "braces, as in {a * b}\n\tlog([f * 2, s + 1, mixed + 1, {f * 2.0}, {s, 1}]);\n\t       ^\n"
     "game/main.zel:5:16: warning: '+' works on integers, but 's' only ever holds a string: join strings in braces, as "
     "in {a, b}\n\tlog([f * 2, s + 1, mixed + 1, {f * 2.0}, {s, 1}]);\n\t              ^\n"},
    {"integer_operators_inside_braces",
     "function init() {\n\tvar h = {\"k\": 1.5 + 1};\n\tlog([h, {{2.0 * 3.0} + 1.0}, {(1.5 * 2) + 1.0}]);\n}\n",
     nullptr, 0,
     "game/main.zel:2:20: warning: '+' works on integers, but 1.5 is a float: write float arithmetic in braces, as in "
     "{a + b}\n\tvar h = {\"k\": 1.5 + 1};\n\t                  ^\n"
     "game/main.zel:3:37: warning: '*' works on integers, but 1.5 is a float: write float arithmetic in braces, as in "
     "{a * b}\n\tlog([h, {{2.0 * 3.0} + 1.0}, {(1.5 * 2) + 1.0}]);\n\t                                   ^\n"},
    {"unread_locals",
     "function init() {\n\tvar used = 1, unused = 2, counter = 0;\n\tcounter++;\n\tunused = used;\n"
     "\tvar (r, e) = f();\n\tfor (var i = 0; i < 2; i++) { }\n}\nfunction f() { return 1; }\n",
     nullptr, 0,
     "game/main.zel:2:16: warning: local variable 'unused' is assigned but never read\n"
     "\tvar used = 1, unused = 2, counter = 0;\n\t              ^\n"
     "game/main.zel:2:28: warning: local variable 'counter' is assigned but never read\n"
     "\tvar used = 1, unused = 2, counter = 0;\n\t                          ^\n"},
    {"code_after_return",
     "function f(x) {\n\tif (x) return 1;\n\tswitch (x) {\n\t\tcase 1: return 2;\n\t\tdefault: return 3;\n\t}\n"
     "\treturn 4;\n\tlog(x);\n}\nfunction init() { f(1); }\n",
     nullptr, 0, "game/main.zel:8:2: warning: unreachable code after return\n\tlog(x);\n\t^\n"},
    {"warnings_in_imports", "import \"game/util\": u;\nfunction init() { log(u:twice(2)); }\n",
     "function twice(a) {\n\tvar unused = a;\n\treturn a * 2;\n}\n", 0,
     "game/util.zel:2:6: warning: local variable 'unused' is assigned but never read\n\tvar unused = a;\n\t    ^\n"},
};

// Needs no fixture state: a case is described by its parameter alone.
class Check : public ::testing::TestWithParam<CheckCase> {};

// Both comparisons are exact, so an additional or repeated diagnostic fails a case just as a
// missing one does.
TEST_P(Check, ReportsExactly) {
  const CheckCase& c = GetParam();
  // The empty braces initialise the fields that are not set below, so none is left indeterminate.
  DocExample e{};
  e.files.push_back({"game/main.zel", c.main});
  // A null util stands for a program of one file; a null pointer cannot be turned into file text.
  if (c.util) e.files.push_back({"game/util.zel", c.util});
  // Selects the full diagnostics with column, name and caret. PlainRun below leaves it unset and
  // gets the short form.
  e.check = true;
  // Every case uses the same script names, such as game/main.zel, so each gets a directory of its
  // own and cases cannot mix their files.
  RunResult r = run_doc_example(e, std::string(ZEL_BINARY_DIR) + "/check_cases/" + c.name, ZEL_PROGRAM);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.error_text, c.expected);
}

// Without this GoogleTest would print the struct as raw bytes, which contain pointers and can
// change from build to build. It has to stand in the namespace of CheckCase to be found by
// argument-dependent lookup.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// The last argument names each case after its row instead of its index, so adding a row in the
// middle does not rename the others.
INSTANTIATE_TEST_SUITE_P(Host, Check, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// Names reached through imports: two imports with the same public names, one under an alias.
struct ImportCase {
  const char* name;
  const char* body;  // the statement in init
  const char* expected;
};

// A name qualified with u: is reported at the name itself, not at the alias. The alias does not
// take the names of game/util out of plain reach: an unqualified twice(1) or K still finds both
// scripts and is refused as ambiguous instead of going to the import without an alias.
const ImportCase IMPORT_CASES[] = {
    {"qualified_call", "log(u:missing(1, [2, 3]));",
     "game/main.zel:4:8: error: undefined function name 'missing#2'\n\tlog(u:missing(1, [2, 3]));\n\t      ^\n"},
    {"qualified_reference", "var f = u:missing#1;",
     "game/main.zel:4:12: error: undefined function name 'missing#1'\n\tvar f = u:missing#1;\n\t          ^\n"},
    {"function_in_two_imports", "log(twice(1));",
     "game/main.zel:4:6: error: declaration of function 'twice#1' in multiple imports\n\tlog(twice(1));\n\t    ^\n"},
    {"constant_in_two_imports", "log(K);",
     "game/main.zel:4:6: error: declaration of constant 'K' in multiple imports\n\tlog(K);\n\t    ^\n"},
};

// Separate from Check because its parameter type differs; a GoogleTest parameter fixture is tied
// to one type.
class ImportCheck : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportCheck, NamesWhatIsAmbiguousOrMissing) {
  const ImportCase& c = GetParam();
  DocExample e{};
  e.files.push_back(
      {"game/main.zel",
       std::string("import \"game/util\": u;\nimport \"game/other\";\nfunction init() {\n\t") + c.body + "\n}\n"});
  // Both scripts export a constant K and a function twice with one parameter. The arity has to
  // agree, since functions are told apart as name#arity and twice#1 would otherwise not clash.
  e.files.push_back({"game/util.zel", "const K = 1;\nfunction twice(a) { return a * 2; }\n"});
  e.files.push_back({"game/other.zel", "const K = 2;\nfunction twice(a) { return a * 2; }\n"});
  e.check = true;
  // The import_ prefix keeps these directories apart from those of CASES, even if a name appears
  // in both tables.
  RunResult r = run_doc_example(e, std::string(ZEL_BINARY_DIR) + "/check_cases/import_" + c.name, ZEL_PROGRAM);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error_text, c.expected);
}

// Gives failures a readable case name, as for CheckCase; the overload is needed because this is an
// unrelated type.
void PrintTo(const ImportCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Host, ImportCheck, ::testing::ValuesIn(IMPORT_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// A script of more than 64 MiB (here a long comment after the code) is checked like any other.
TEST(LargeScript, GetsItsWarnings) {
  DocExample e{};
  // 65 << 20 is 68157440 bytes, just over the 67108864 of 64 MiB. The code comes first and the
  // filler is one comment on a later line, so the warning stays at 2:6 and the quoted source line
  // stays short.
  e.files.push_back(
      {"game/main.zel", "function init() {\n\tvar u = 1;\n}\n//" + std::string(size_t{65} << 20, 'x') + "\n"});
  e.check = true;
  RunResult r = run_doc_example(e, std::string(ZEL_BINARY_DIR) + "/check_cases/large", ZEL_PROGRAM);
  // The variable is only a warning, so a fully processed script ends with 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error_text,
            "game/main.zel:2:6: warning: local variable 'u' is assigned but never read\n\tvar u = 1;\n\t    ^\n");
}

// Plain zel keeps the short form of compile errors, without columns or names.
TEST(PlainRun, KeepsTheShortCompileMessage) {
  DocExample e{};
  e.files.push_back({"game/main.zel", "function init() {\n\tlog(y);\n}\n"});
  RunResult r = run_doc_example(e, std::string(ZEL_BINARY_DIR) + "/check_cases/plain", ZEL_PROGRAM);
  EXPECT_EQ(r.status, 1);
  // Only file and line, then the message and an empty line. With check set, the y in this script
  // would be named and placed at column 6.
  EXPECT_EQ(r.error_text, "game/main.zel(2): undefined variable name\n\n");
}

}  // namespace
}  // namespace zel
