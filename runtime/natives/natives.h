// The built-in natives every script heap has, registered in their fixed order.
#pragma once

#include "runtime/heap/native.h"

namespace zel {

// Registers the built-in natives; false if memory runs out.
bool register_builtin_natives(Heap* heap);
// The built-in natives' table, in registration order.
std::span<const NativeEntry> builtin_natives();

}  // namespace zel
