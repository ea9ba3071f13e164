// Hashes natives (being built).
#include "runtime/natives/natives_internal.h"

namespace zel {

const NativeEntry HASH_NATIVES[] = {
    {nullptr, nullptr},
};

}  // namespace zel
