// Ctrl-C pressed for the code under test: while a PressedCtrlC lives, every interrupt
// check raises INTERRUPT; the check is put back when it ends.
#pragma once

#include <string>

#include "engine/core/rt_error.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "tests/support/swapped_upcall.h"

namespace kovra::test {

class PressedCtrlC {
 public:
  PressedCtrlC() = default;

 private:
  SwappedUpcall<Upcall<void()>> pressed_{db_check_interrupt_upcall,
                                         [] { rt_raise_kind(ek_interrupt, "pressed_ctrl_c", 1); }};
};

// "A+A+...+A": an expression of `atoms` atoms, enough of them for a compile to reach
// its interrupt check.
inline std::string atoms_sum(int atoms) {
  std::string text = "A";
  for (int i = 1; i < atoms; ++i) text += "+A";
  return text;
}

}  // namespace kovra::test
