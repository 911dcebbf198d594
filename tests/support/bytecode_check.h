// A routine object judged as the loader judges it before a slot takes it, less the
// checksum: returns when it is sound, raises BYTECODE ("kvr_runtime", the fault's place
// line) at its first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/core/rt_error.h"
#include "engine/runtime/interp/kvr_bytecode_check.h"

namespace kovra::test {

inline void bytecode_check(const uint8_t* object, std::size_t length) {
  if (const std::optional<BytecodeFault> found = kvr_bytecode_fault(object, length))
    rt_raise_kind(ek_bytecode, "kvr_runtime", *found);
}

}  // namespace kovra::test
