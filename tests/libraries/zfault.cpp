// A $ZDLL library whose ZDLL export faults.
#include "tests/libraries/test_library.h"

extern "C" const kovra_zdll_function_row* ZDLL(void) {
  ztest::fault();
  return nullptr;
}
