/* kovra_zdll.h: the binary interface between the Kovra engine and users' shared
 * libraries: the functions M code calls with $ZDLL, the engine interface they receive,
 * and devices written as libraries ("|Z<name>|..."). C, for the 64-bit C ABI of Linux.
 *
 * A $ZDLL library exports
 *     const kovra_zdll_function_row* ZDLL(void);
 * which returns its function table: rows {entry, name}, ended by a row whose entry is
 * null. Each function is called as
 *     int32_t fn(const kovra_zdll_api* api, kovra_value* result, int32_t count,
 *                const kovra_value* const* args);
 * and returns 0 when it left its result (a string of at most 32767 bytes or a number) in
 * `result`, which holds the empty string when the function is called.
 *
 * A device library exports
 *     const kovra_zdevice_interface* GetZDevice(void);
 *
 * The engine interface reaches the library as the `api` argument of every call. The two
 * pointer-sized words before it hold the texts "ZDLL" and "1.32":
 *     const char* name = kovra_zdll_api_name(api);
 *     const char* version = kovra_zdll_api_version(api);
 */
#ifndef KOVRA_ZDLL_H
#define KOVRA_ZDLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every buffer a library passes for a result holds the largest value. */
#define KOVRA_ZDLL_RESULT_SIZE 32769
#define KOVRA_ZDLL_MAX_STRING 32767

/* The value form, little-endian: a 16-bit header, then the body. A header of 0..32767
 * is a string of that many bytes; the three number forms follow. */
#define KOVRA_VALUE_INT32 0xFFFFu  /* int32 body, 6 bytes in all */
#define KOVRA_VALUE_INT64 0xFFFEu  /* int64 body, 10 bytes in all */
#define KOVRA_VALUE_DOUBLE 0xFFFDu /* IEEE double body, 10 bytes in all */

typedef struct kovra_value {
  uint16_t header;
  unsigned char body[KOVRA_ZDLL_MAX_STRING];
} __attribute__((packed)) kovra_value;

/* Result codes of the interface entries that return one. */
enum kovra_zdll_code {
  KOVRA_ZDLL_DONE = 0,
  KOVRA_ZDLL_BAD_NAME = 1,      /* name, namespace or entry reference; SYNTAX when run */
  KOVRA_ZDLL_BAD_ARGUMENT = 2,  /* a null pointer or a value of no allowed form */
  KOVRA_ZDLL_TOO_MANY = 3,      /* more than 63 subscripts or arguments */
  KOVRA_ZDLL_UNDEFINED = 4,     /* no value; UNDEFINED when run */
  KOVRA_ZDLL_M_ERROR = 5        /* another M error */
};

/* The engine interface: 25 entries in this order. */
typedef struct kovra_zdll_api {
  void (*get_error)(kovra_value* buffer);
  int32_t (*execute)(const kovra_value* code);
  int32_t (*evaluate)(const kovra_value* expression, kovra_value* buffer);
  double (*to_double)(const kovra_value* value);
  int32_t (*to_int)(const kovra_value* value);
  int64_t (*to_int64)(const kovra_value* value);
  void (*to_string)(const kovra_value* value, kovra_value* buffer);
  void (*from_double)(double number, kovra_value* buffer);
  void (*from_int)(int32_t number, kovra_value* buffer);
  void (*from_int64)(int64_t number, kovra_value* buffer);
  int32_t (*call_function)(const char* reference, int32_t count, const kovra_value* const* args,
                           kovra_value* buffer);
  int32_t (*call_routine)(const char* reference, int32_t count, const kovra_value* const* args);
  int32_t (*local_get)(const char* name, int32_t count, const kovra_value* const* subscripts, kovra_value* buffer);
  int32_t (*local_set)(const char* name, int32_t count, const kovra_value* const* subscripts,
                       const kovra_value* value);
  int32_t (*global_get)(const char* name, const char* nspace, int32_t count, const kovra_value* const* subscripts,
                        kovra_value* buffer);
  int32_t (*global_set)(const char* name, const char* nspace, int32_t count, const kovra_value* const* subscripts,
                        const kovra_value* value);
  int32_t (*local_kill)(const char* name, int32_t count, const kovra_value* const* subscripts);
  int32_t (*global_kill)(const char* name, const char* nspace, int32_t count, const kovra_value* const* subscripts);
  int32_t (*set_test)(int32_t value);
  int32_t (*local_order)(const char* name, int32_t count, const kovra_value* const* subscripts, int32_t direction,
                         kovra_value* buffer);
  int32_t (*global_order)(const char* name, const char* nspace, int32_t count,
                          const kovra_value* const* subscripts, int32_t direction, kovra_value* buffer);
  int32_t (*local_increment)(const char* name, int32_t count, const kovra_value* const* subscripts,
                             kovra_value* buffer);
  int32_t (*global_increment)(const char* name, const char* nspace, int32_t count,
                              const kovra_value* const* subscripts, kovra_value* buffer);
  int32_t (*local_data)(const char* name, int32_t count, const kovra_value* const* subscripts, kovra_value* buffer);
  int32_t (*global_data)(const char* name, const char* nspace, int32_t count, const kovra_value* const* subscripts,
                         kovra_value* buffer);
} kovra_zdll_api;

static inline const char* kovra_zdll_api_name(const kovra_zdll_api* api) {
  return ((const char* const*)(const void*)api)[-2];
}
static inline const char* kovra_zdll_api_version(const kovra_zdll_api* api) {
  return ((const char* const*)(const void*)api)[-1];
}

/* ---- $ZDLL functions ---------------------------------------------------------------- */

typedef int32_t (*kovra_zdll_function)(const kovra_zdll_api* api, kovra_value* result, int32_t count,
                                       const kovra_value* const* args);

typedef struct kovra_zdll_function_row {
  kovra_zdll_function entry; /* null ends the table */
  const char* name;
} kovra_zdll_function_row;

typedef const kovra_zdll_function_row* (*kovra_zdll_export)(void);

/* ---- devices ------------------------------------------------------------------------- */

/* One device parameter of OPEN, USE or CLOSE: /NAME=value, /NAME (no value), a value by
 * position (no keyword), or an empty place (neither). */
typedef struct kovra_device_param {
  const kovra_value* keyword;
  const kovra_value* value;
} kovra_device_param;

typedef intptr_t kovra_device_handle;

/* Every entry but open may be null: the device then does without it. Every entry but
 * open returns 0 (done), 1 (read failure), 2 (write failure), 3 (end of input), 4
 * (device failure) or another code of the library's own. Buffers hold the empty string
 * and int32 outputs 0 when an entry is called. Timeouts are in milliseconds, -1 none. */
typedef struct kovra_zdevice_interface {
  kovra_device_handle (*open)(const kovra_zdll_api* api, const char* parameters, const kovra_device_param* list,
                              int32_t count, int32_t timeout_ms);
  int32_t (*close)(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_device_param* list,
                   int32_t count);
  int32_t (*use)(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_device_param* list,
                 int32_t count);
  int32_t (*read_string)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t max_length,
                         int32_t timeout_ms, kovra_value* buffer);
  int32_t (*read_char)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t timeout_ms, int32_t* code);
  int32_t (*write_string)(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_value* value);
  int32_t (*write_char)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t code);
  int32_t (*write_newline)(const kovra_zdll_api* api, kovra_device_handle handle);
  int32_t (*write_formfeed)(const kovra_zdll_api* api, kovra_device_handle handle);
  int32_t (*write_tab)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t column);
  int32_t (*get_x)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t* x);
  int32_t (*get_y)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t* y);
  int32_t (*set_x)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t x);
  int32_t (*set_y)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t y);
  int32_t (*get_key)(const kovra_zdll_api* api, kovra_device_handle handle, kovra_value* buffer);
  int32_t (*set_key)(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_value* value);
  int32_t (*zeof)(const kovra_zdll_api* api, kovra_device_handle handle, int32_t* eof);
  int32_t (*get_za)(const kovra_zdll_api* api, kovra_device_handle handle, kovra_value* buffer);
  int32_t (*get_zb)(const kovra_zdll_api* api, kovra_device_handle handle, kovra_value* buffer);
} kovra_zdevice_interface;

typedef const kovra_zdevice_interface* (*kovra_zdevice_export)(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_ZDLL_H */
