/* A second $ZDLL test library: whether a file is mapped into the process. */
#include <stdlib.h>

#include "tests/libraries/test_library.h"

/* Whether the line, without its newline, ends with the ending. */
static int ends_with(const char* line, size_t length, const char* ending, size_t ending_length) {
  if (length > 0 && line[length - 1] == '\n') --length;
  return length >= ending_length && memcmp(line + length - ending_length, ending, ending_length) == 0;
}

/* 1 when a mapping of the process ends with "/" and the given file name, else 0. */
static int32_t Mapped(const kovra_zdll_api* api, kovra_value* result, int32_t count,
                      const kovra_value* const* args) {
  (void)count;
  char file[KOVRA_ZDLL_RESULT_SIZE + 1];
  file[0] = '/';
  text_of(api, args[0], file + 1, sizeof file - 1);
  const size_t file_length = strlen(file);
  int32_t mapped = 0;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps != NULL) {
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, maps)) >= 0)
      if (ends_with(line, (size_t)length, file, file_length)) mapped = 1;
    free(line);
    fclose(maps);
  }
  api->from_int(mapped, result);
  return 0;
}

static const kovra_zdll_function_row table[] = {{Mapped, "Mapped"}, {NULL, NULL}};

const kovra_zdll_function_row* ZDLL(void) { return table; }
