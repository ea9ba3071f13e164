// Serialization natives (being built).
#include "runtime/natives/natives_internal.h"

namespace zel {

const NativeEntry SERIALIZATION_NATIVES[] = {
    {nullptr, nullptr},
};

}  // namespace zel
