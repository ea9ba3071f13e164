// Conversions natives (being built).
#include "runtime/natives/natives_internal.h"

namespace zel {

const NativeEntry CONVERSION_NATIVES[] = {
    {nullptr, nullptr},
};

}  // namespace zel
