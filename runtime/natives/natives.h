// The built-in natives every script heap has, registered in their fixed order.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// Registers the built-in natives; false if memory runs out.
bool register_builtin_natives(Heap* heap);

}  // namespace zel
