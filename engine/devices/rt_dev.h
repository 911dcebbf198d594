// The device table: every device the process has open, its principal and current
// device, and the operations M code reaches through them. A device kind fills the slots
// it offers when it builds a record; an empty slot means the kind does not offer that
// operation, and every caller skips it or takes the stated default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/rt_counted_name.h"
#include "engine/core/kvr_upcall.h"
#include "engine/devices/rt_dev_param.h"
#include "engine/core/rt_var.h"

namespace kovra {

// The kind of a device name, by its leading characters alone (case-sensitive).
enum DeviceKind : int {
  dk_none = -1,  // no kind: OPEN refuses it
  dk_file = 0,
  dk_con,
  dk_pipe,
  dk_tcp,
  dk_udp,
  dk_icmp,
  dk_com,
  dk_lpt,
  dk_tnt,
  dk_null,
  dk_std,
  dk_mem,
  dk_store,
  dk_prn,
  dk_dll,    // "|Z" or "|z"
  dk_caret,  // "|^": nothing is opened
  dk_count,
};

// How the start-up chose the principal device ($STACK(0) and the start mode).
enum PrincipalKind : int {
  pk_null_fallback = 0,  // the chosen opener gave no device
  pk_console = 1,
  pk_telnet = 2,
  pk_std = 3,
  pk_job = 4,
  pk_job_socket = 5,
};

// The state a kind keeps for one device; freed with the record.
struct DeviceKindState {
  virtual ~DeviceKindState() = default;
};

struct DeviceRecord;

// OPEN of a kind that the engine program installs (file, pipe, TCP, serial port,
// shared-memory channel, string store, printer): the name, the count of the parameter
// list the interpreter filled, the timeout in milliseconds (-1: none); the new record,
// or null when the open failed. The device table opens or refuses every other kind
// itself.
using DeviceKindOpen = Upcall<DeviceRecord*(const Value* name, int count, int64_t timeout_ms)>;
// The slot of such a kind, named "device_kind:<kind>" ("device_kind:file"); null for
// the kinds the table opens itself. A kind not built yet raises UNIMPLEMENTED in
// "rt_dev".
DeviceKindOpen* rt_dev_kind_open(DeviceKind kind);
// OPEN of a DLL device ("|Z..."), with the same arguments but the kind: the runtime
// installs its open routine, as the library gets the engine interface. Minimal: raises
// UNIMPLEMENTED in "rt_dev".
extern Upcall<DeviceRecord*(const Value* name, int count, int64_t timeout_ms)> rt_dev_open_dll;

// Results are new Values on the StringStack.
struct DeviceOps {
  const Value* (*read_string)(DeviceRecord* dev, const Value* max_length, const Value* timeout);
  const Value* (*read_char)(DeviceRecord* dev, const Value* timeout);
  void (*write_string)(DeviceRecord* dev, const char* bytes, std::size_t length);
  void (*write_char)(DeviceRecord* dev, const Value* code);
  void (*write_tab)(DeviceRecord* dev, int64_t column);
  void (*write_newline)(DeviceRecord* dev);
  void (*write_formfeed)(DeviceRecord* dev);
  void (*close)(DeviceRecord* dev, const DeviceParam* params, int count);
  int64_t (*get_x)(DeviceRecord* dev);
  int64_t (*get_y)(DeviceRecord* dev);
  void (*set_x)(DeviceRecord* dev, int64_t x);
  void (*set_y)(DeviceRecord* dev, int64_t y);
  const Value* (*get_key)(DeviceRecord* dev);
  void (*set_key)(DeviceRecord* dev, const Value* key);
  const Value* (*get_za)(DeviceRecord* dev);
  const Value* (*get_zb)(DeviceRecord* dev);
  int (*get_zeof)(DeviceRecord* dev);
  void (*use)(DeviceRecord* dev, const DeviceParam* params, int count, const Value* mnemonic_space);
  // Back to the principal after an error: the console and telnet switch ECHO on.
  void (*use_echo_on)(DeviceRecord* dev);
};

struct DeviceRecord {
  int32_t in_use = 0;
  int32_t number = -1;            // the record's place in the table; -1 outside it
  DeviceKind kind = dk_none;      // of its name
  CountedName mnemonic_space{};   // of the last OPEN or USE that gave one; empty when none
  DeviceOps ops{};
  std::string terminator;         // the file-like kinds' $KEY: what ended the last read
  std::unique_ptr<DeviceKindState> state;
};

// ---- the table ------------------------------------------------------------------------

// Makes the table of `table_size` records (clamped to 4..1000) with names of at most
// `name_size` bytes (clamped to 4..1024); a table made before is freed first.
void rt_dev_init_table(int32_t table_size, int32_t name_size);
// Frees the table at the end of the process; principal and current become no device.
void rt_dev_free_table();
// The records of the table, 0 when there is none, and the longest name it keeps.
int32_t rt_dev_table_size();
int32_t rt_dev_name_size();
// Record `number` (0 to table size - 1), free or in use.
DeviceRecord* rt_dev_record(int32_t number);

// A free record for an open routine, named (at most name_size bytes kept), cleared and
// in use; DEVICELIMIT when every record is taken.
DeviceRecord* rt_dev_alloc(const Value* name);
DeviceRecord* rt_dev_alloc_principal(const char* name);
// Frees the record; when it was current the principal becomes current, when it was the
// principal there is no principal any more.
void rt_dev_free(DeviceRecord* dev);

// The open sequence of every kind that OPEN reaches by name: a record for `name`
// (DEVICELIMIT when every one is taken), then `open` (bool()), the kind's own steps.
// When it returns true the record takes the state and the slots; when it returns false
// (the OPEN fails: null) or raises, the record is freed and the state dropped.
template <class Open>
DeviceRecord* rt_dev_open_record(const Value* name, std::unique_ptr<DeviceKindState> state, const DeviceOps& ops,
                                 Open open) {
  struct Release {
    DeviceRecord* dev;
    ~Release() { rt_dev_free(dev); }
  } release{rt_dev_alloc(name)};
  if (!open()) return nullptr;
  DeviceRecord* dev = release.dev;
  dev->state = std::move(state);
  dev->ops = ops;
  release.dev = nullptr;
  return dev;
}
// The open record of exactly that name, or null.
DeviceRecord* rt_dev_find(const Value* name);
DeviceKind rt_dev_kind(const Value* name);
// ^$DEVICE $ORDER: the first open name that sorts after `name` (unsigned bytes, a prefix
// first); from the empty name the first one; the empty string after the last.
const Value* rt_dev_next_name(const Value* name);

// ---- principal and current ---------------------------------------------------------

// The principal device, and so the current one; null: no device (every slot empty).
void rt_dev_set_principal(DeviceRecord* dev);
// Makes an open device current; null makes the principal current.
void rt_dev_set_current(DeviceRecord* dev);
// Never null: with no principal, a device whose slots are all empty.
DeviceRecord* rt_dev_principal();
DeviceRecord* rt_dev_current();
// When *flag is not 0: the principal becomes current again, with echo on.
void rt_dev_use_principal(const int* flag);
// False when nothing can ever be read from the device: no read_string slot, or the
// null device, whose reads return "" at once.
bool rt_dev_can_read(const DeviceRecord* dev);

// ---- the commands ----------------------------------------------------------------------

// The process-wide parameter list the interpreter fills before OPEN, USE and CLOSE.
DeviceParam* rt_dev_param_list();

// OPEN name:params:timeout:space; null timeout or space when not given. Sets $TEST
// when a timeout is given; never changes the current device.
void rt_dev_open(const Value* name, int count, const Value* timeout, const Value* mnemonic_space);
// USE: "0" is the principal; NOTOPEN for a name not open.
void rt_dev_use(const Value* name, const Value* mnemonic_space, int count);
// CLOSE name:params: a name not open, and the principal, are passed over.
void rt_dev_close_by_name(const Value* name, int count);
// The close slot, then the record freed even when the slot raises; the principal
// becomes current when the closed device was.
void rt_dev_close(DeviceRecord* dev, const DeviceParam* params, int count);
// Argumentless CLOSE: every device but the principal, in table order; the principal
// current again. An error stops the walk.
void rt_dev_close_all();
// The same at the end of the process, where no error can be raised: an error of one
// device's close (a printer's document the print server refused) is logged, and the walk
// goes on.
void rt_dev_close_all_at_end();

// ---- the thunks over the current device's slots ----------------------------------------

// READ x#n:t; a length of 0 or less reads nothing and gives "" ($TEST 0 with a timeout).
const Value* rt_dev_read_string(const Value* max_length, const Value* timeout);
// READ *x:t; -1 without the slot.
const Value* rt_dev_read_char(const Value* timeout);
void rt_dev_write_string(const Value* v);
void rt_dev_write_newline();
void rt_dev_write_tab(const Value* column);
void rt_dev_write_char(const Value* code);
void rt_dev_write_formfeed();
// A new line when $X is not 0.
void rt_dev_finish_line();
// ZZDUMP: lines of 16 bytes in hex and as characters.
void rt_dev_hex_dump(const Value* v);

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
