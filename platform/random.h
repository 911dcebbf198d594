#pragma once

#include <cstddef>

namespace kovra {

// Fills `bytes` from the kernel's random source; false when it cannot.
bool platform_random_bytes(void* bytes, size_t count);

}  // namespace kovra
