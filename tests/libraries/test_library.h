/* What the test libraries share: values made and read through the interface's form,
 * and the fault they stage (a write to a PROT_NONE page). A value is built in place by
 * appending to a string value; what would pass its largest length is cut off. */
#ifndef KOVRA_TEST_LIBRARY_H
#define KOVRA_TEST_LIBRARY_H

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "engine/runtime/zdll/kovra_zdll.h"

/* Empties a value: the empty string. */
static inline void clear_value(kovra_value* v) { v->header = 0; }

static inline void append_bytes(kovra_value* v, const void* data, size_t length) {
  const size_t room = (size_t)KOVRA_ZDLL_MAX_STRING - v->header;
  if (length > room) length = room;
  memcpy(v->body + v->header, data, length);
  v->header = (uint16_t)(v->header + length);
}

static inline void append_text(kovra_value* v, const char* text) { append_bytes(v, text, strlen(text)); }

static inline void append_number(kovra_value* v, long long number) {
  char digits[24];
  snprintf(digits, sizeof digits, "%lld", number);
  append_text(v, digits);
}

/* Sets the value to the text. */
static inline void put_text(kovra_value* v, const char* text) {
  clear_value(v);
  append_text(v, text);
}

/* Appends the string form of a value, as the engine gives it. */
static inline void append_value(const kovra_zdll_api* api, kovra_value* v, const kovra_value* value) {
  kovra_value text = {0};
  api->to_string(value, &text);
  append_bytes(v, text.body, text.header);
}

/* The string form of a value as a C string, cut to fit the place. */
static inline void text_of(const kovra_zdll_api* api, const kovra_value* value, char* place, size_t size) {
  kovra_value text = {0};
  api->to_string(value, &text);
  const size_t length = text.header < size ? text.header : size - 1;
  memcpy(place, text.body, length);
  place[length] = '\0';
}

/* Sets an unsubscripted local of the calling M code to the value. */
static inline void set_local(const kovra_zdll_api* api, const char* name, const kovra_value* value) {
  api->local_set(name, 0, NULL, value);
}

/* Touches a page no one may touch: SIGSEGV inside the library. */
static inline void fault(void) {
  void* page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *(volatile char*)page = 1;
}

#endif /* KOVRA_TEST_LIBRARY_H */
