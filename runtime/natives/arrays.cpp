// Arrays natives (being built).
#include "runtime/natives/natives_internal.h"

namespace zel {

const NativeEntry ARRAY_NATIVES[] = {
    {nullptr, nullptr},
};

}  // namespace zel
