/* A $ZDLL library: $ZDLL("CALL","zhello","Hello","world") is "Hello, world".
     cc -shared -fPIC -I<folder> zhello.c -o <library folder>/zhello.so
   <folder> holds kovra_zdll.h: the instance folder after scripts/run, or build/bin. The
   library folder is the instance folder unless LibraryFolder in section Process of
   kovra.ini names another. */
#include <string.h>

#include "kovra_zdll.h"

/* "Hello, " and the string form of the first argument; code 1 (FUNCTION in M) without
   one, or when the result would pass the longest string. */
static int32_t Hello(const kovra_zdll_api* api, kovra_value* result, int32_t count, const kovra_value* const* args) {
  static const char greeting[] = "Hello, ";
  static kovra_value name;
  const size_t length = sizeof greeting - 1;
  if (count < 1) return 1;
  api->to_string(args[0], &name);
  if (name.header > KOVRA_ZDLL_MAX_STRING - length) return 1;
  memcpy(result->body, greeting, length);
  memcpy(result->body + length, name.body, name.header);
  result->header = (uint16_t)(length + name.header);
  return 0;
}

static const kovra_zdll_function_row functions[] = {{Hello, "Hello"}, {NULL, NULL}};

const kovra_zdll_function_row* ZDLL(void) { return functions; }
