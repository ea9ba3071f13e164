// `zel check`: compiles the application in the working directory without running it and reports its
// problems as "file:line:column: message" with the source line and a caret, then warnings about the
// language's silent traps.
#pragma once

#include <cstdint>

namespace zel {

// Checks the application in the working directory; 1 when it has errors, 0 otherwise (warnings alone
// do not fail).
int32_t check_application();

}  // namespace zel
