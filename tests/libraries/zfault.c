/* A $ZDLL library whose ZDLL export faults. */
#include "tests/libraries/test_library.h"

const kovra_zdll_function_row* ZDLL(void) {
  fault();
  return NULL;
}
