/* The DLL-device test library: "|Ztdev|<mode>". What its entries see goes to
 * ^ZTDEV(entry); the mode chooses failures: "refuse" and "crash" for open, "eof" for the
 * reads, "closefail" for close, "blank" for entries that leave their outputs unwritten.
 * WRITE "nine" returns 9, WRITE "crash" faults, WRITE "closeme" closes the device from
 * inside the entry; mode "badkey" leaves a $KEY of no value form. It gives no get_x,
 * set_x or use entry. A device's handle is its mode, a C string of its own. */
#include <stdlib.h>

#include "tests/libraries/test_library.h"

static const char* mode_of(kovra_device_handle handle) { return (const char*)handle; }

static int is_mode(kovra_device_handle handle, const char* mode) { return strcmp(mode_of(handle), mode) == 0; }

static void record(const kovra_zdll_api* api, const char* entry, const kovra_value* value) {
  kovra_value subscript = {0};
  put_text(&subscript, entry);
  const kovra_value* subscripts[] = {&subscript};
  api->global_set("ZTDEV", NULL, 1, subscripts, value);
}

static void record_text(const kovra_zdll_api* api, const char* entry, const char* text) {
  kovra_value value = {0};
  put_text(&value, text);
  record(api, entry, &value);
}

static void append_params(const kovra_zdll_api* api, kovra_value* text, const kovra_device_param* list,
                          int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) append_text(text, ",");
    if (list[i].keyword != NULL) {
      append_value(api, text, list[i].keyword);
      if (list[i].value != NULL) append_text(text, "=");
    }
    if (list[i].value != NULL) append_value(api, text, list[i].value);
  }
}

static kovra_device_handle device_open(const kovra_zdll_api* api, const char* parameters,
                                       const kovra_device_param* list, int32_t count, int32_t timeout_ms) {
  kovra_value seen = {0};
  append_text(&seen, parameters);
  append_text(&seen, "|");
  append_number(&seen, count);
  append_text(&seen, "|");
  append_params(api, &seen, list, count);
  append_text(&seen, "|");
  append_number(&seen, timeout_ms);
  record(api, "open", &seen);
  if (strcmp(parameters, "refuse") == 0) return 0;
  if (strcmp(parameters, "crash") == 0) fault();
  char* mode = malloc(strlen(parameters) + 1);
  strcpy(mode, parameters);
  return (kovra_device_handle)mode;
}

static int32_t device_close(const kovra_zdll_api* api, kovra_device_handle handle,
                            const kovra_device_param* list, int32_t count) {
  (void)list, (void)count;
  char* mode = (char*)handle;
  record_text(api, "close", mode);
  const int32_t code = strcmp(mode, "closefail") == 0 ? 2 : 0;
  free(mode);
  return code;
}

static int32_t read_string(const kovra_zdll_api* api, kovra_device_handle handle, int32_t max_length,
                           int32_t timeout_ms, kovra_value* buffer) {
  (void)api, (void)max_length, (void)timeout_ms;
  if (is_mode(handle, "eof")) return 3;
  if (!is_mode(handle, "blank")) put_text(buffer, "line");
  return 0;
}

static int32_t read_char(const kovra_zdll_api* api, kovra_device_handle handle, int32_t timeout_ms, int32_t* code) {
  (void)api, (void)timeout_ms;
  if (is_mode(handle, "eof")) return 3;
  if (!is_mode(handle, "blank")) *code = 65;
  return 0;
}

static int32_t write_string(const kovra_zdll_api* api, kovra_device_handle handle, const kovra_value* value) {
  kovra_value text = {0};
  append_value(api, &text, value);
  if (text.header == 4 && memcmp(text.body, "nine", 4) == 0) return 9;
  if (text.header == 5 && memcmp(text.body, "crash", 5) == 0) fault();
  if (text.header == 7 && memcmp(text.body, "closeme", 7) == 0) {
    /* Closes its own device from inside this entry, then goes on in its own code. */
    kovra_value code = {0};
    append_text(&code, "C \"|Ztdev|");
    append_text(&code, mode_of(handle));
    append_text(&code, "\"");
    kovra_value result = {0};
    append_number(&result, api->execute(&code));
    record(api, "closeme", &result);
    return 0;
  }
  record(api, "write", &text);
  return 0;
}

static int32_t set_y(const kovra_zdll_api* api, kovra_device_handle handle, int32_t y) {
  (void)handle;
  kovra_value text = {0};
  append_number(&text, y);
  record(api, "y", &text);
  return 0;
}

static int32_t get_key(const kovra_zdll_api* api, kovra_device_handle handle, kovra_value* buffer) {
  (void)api;
  if (is_mode(handle, "badkey")) buffer->header = 0xFFFC; /* a reference form: no value */
  else if (!is_mode(handle, "blank")) put_text(buffer, "key");
  return 0;
}

static const kovra_zdevice_interface entries = {
    .open = device_open,
    .close = device_close,
    .read_string = read_string,
    .read_char = read_char,
    .write_string = write_string,
    .set_y = set_y,
    .get_key = get_key,
};

const kovra_zdevice_interface* GetZDevice(void) { return &entries; }
