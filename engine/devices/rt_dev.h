// The device layer as the interpreter sees it: the current and the principal device,
// and the operations M code reaches through them. A device record holds one slot per
// operation; an empty slot means the kind does not offer it, and every caller skips it
// (or takes the stated default).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/rt_frame.h"
#include "engine/runtime/rt_var.h"

namespace kovra {

struct DeviceRecord;

struct DeviceOps {
  void (*write_string)(DeviceRecord* dev, const char* bytes, std::size_t length);
  void (*write_newline)(DeviceRecord* dev);
  void (*write_tab)(DeviceRecord* dev, int64_t column);
  void (*write_char)(DeviceRecord* dev, const Value* code);
  void (*form_feed)(DeviceRecord* dev);
  int64_t (*get_x)(DeviceRecord* dev);
  int64_t (*get_y)(DeviceRecord* dev);
  void (*set_x)(DeviceRecord* dev, int64_t x);
  void (*set_y)(DeviceRecord* dev, int64_t y);
  const Value* (*get_key)(DeviceRecord* dev);
  void (*set_key)(DeviceRecord* dev, const Value* key);
  const Value* (*get_za)(DeviceRecord* dev);
  const Value* (*get_zb)(DeviceRecord* dev);
  int (*get_zeof)(DeviceRecord* dev);
  void (*use_echo_on)(DeviceRecord* dev);
};

struct DeviceRecord {
  DeviceOps ops;
  char name[256];
  CountedName mnemonic_routine;  // routine of the mnemonic space, empty when none
  void* data;                    // the kind's own state
};

// The principal device (chosen at start-up) and the current one (the last USE). Until
// a principal device is set both are a device without operations.
// Setting the principal device makes it current too; null goes back to no device.
void rt_dev_set_principal(DeviceRecord* dev);
// USE of an open device; null makes the principal device current.
void rt_dev_set_current(DeviceRecord* dev);
DeviceRecord* rt_dev_principal();
DeviceRecord* rt_dev_current();

void rt_dev_write_string(const Value* v);
void rt_dev_write_newline();
void rt_dev_write_tab(const Value* column);
void rt_dev_write_char(const Value* code);
void rt_dev_form_feed();
// A new line when $X is not 0.
void rt_dev_finish_line();
// When *flag is not 0: the principal device becomes current again, with echo on.
void rt_dev_use_principal(const int* flag);

const Value* rt_dev_get_x();
const Value* rt_dev_get_y();
const Value* rt_dev_get_key();
const Value* rt_dev_get_za();
const Value* rt_dev_get_zb();
const Value* rt_dev_get_zeof();
// $IO and $PRINCIPAL.
const Value* rt_dev_name(const DeviceRecord* dev);
// $DEVICE: the text last stored, empty when never set.
void rt_dev_set_device_var(const Value* v);
const Value* rt_dev_device_var();
// SET $X / $Y: the value as an integer; negative raises M43 (ILLEGAL VALUE).
int64_t rt_dev_check_position(const Value* v);

}  // namespace kovra
