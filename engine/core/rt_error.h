// M run-time errors: the error kinds, their texts, and raising them. A raiser records
// the error in the process's error state ($ECODE, $ZERROR, the raising place; through
// the runtime's slots the M place and the frames' $STACK items), then throws
// `mexception`, the M kind of the one error type (kvr_error.h), which carries the same
// details to its catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/kvr_error.h"
#include "engine/core/kvr_upcall.h"

namespace kovra {

struct Value;

enum ErrorKind : int {
  ek_maxstring = 1, ek_syntax, ek_illegal_value, ek_maxnumber, ek_minnumber, ek_divide, ek_illegal,
  ek_function, ek_device, ek_devicelimit, ek_unimplemented, ek_undefined, ek_subscript, ek_ssvnsubscript,
  ek_command, ek_select, ek_selectargs, ek_maxobjcode, ek_database, ek_memory, ek_tlevel, ek_patternlimit,
  ek_name, ek_noroutine, ek_labelredef, ek_paramlimit, ek_stacklimit, ek_interrupt, ek_noline, ek_namespace,
  ek_parameter, ek_naked, ek_ecodetrap, ek_job, ek_notopen, ek_mnemspace, ek_endoffile, ek_devparam,
  ek_write, ek_read, ek_syntax_index_limit, ek_ssvn_value, ek_accept, ek_dbreadonly, ek_bytecode, ek_edited,
  ek_list, ek_null_value, ek_range, ek_library_load, ek_store, ek_invalid_bit_string, ek_ztrap, ek_nozroutine,
  ek_dblimit, ek_dbextend, ek_stringstack, ek_pcre, ek_fnsyntax, ek_ssvn_name,
};
inline constexpr int kErrorKindCount = 60;

// An M error, thrown once it is recorded. It carries what a catch needs: the kind, its
// standard code, the raising place, the $ZERROR text (`what()`) and the reason (what a
// compiler error expected, the system's reason of a failed write).
struct mexception : Error {
  mexception(int kind = 0, const char* module = "", int line = 0, int mcode = 0, std::string_view zerror = {},
             std::string_view reason = {})
      : Error(ErrorClass::m_error, zerror),
        kind(kind),
        module(module),
        line(line),
        mcode(mcode),
        reason_(std::make_shared<const std::string>(reason)) {}
  int kind;
  const char* module;
  int line;
  int mcode;  // its standard code, 0 for the system's own kinds
  const std::string& reason() const noexcept { return *reason_; }
  // The raising place: "module*line".
  std::string place() const { return std::string(module) + "*" + std::to_string(line); }

 private:
  std::shared_ptr<const std::string> reason_;
};

// The mnemonic of a kind ("SYNTAX", "ILLEGAL VALUE"); empty outside 1 to 60.
const char* rt_error_kind_name(int kind);
// The mnemonic between angle brackets: "<SYNTAX>".
std::string rt_error_mnemonic(int kind);
// The text of an ANSI error code, or null when the code has none.
const char* rt_error_ansi_text(int code);

// The $ECODE item of an error: ",M9," for a standard code, ",ZDIVIDE," for a kind.
std::string rt_error_ecode_item_m(int code);
std::string rt_error_ecode_item_z(int kind);

// What the process knows of its errors. Plain process memory of the main thread.
struct ErrorState {
  int kind = 0;            // ErrorKind of the last error
  int mcode = 0;           // its standard code, 0 for the system's own kinds
  std::string place;       // "%s*%d": raising module and line
  std::string ecode_item;  // its $ECODE item
  uint64_t count = 0;      // errors recorded since the process started
  std::string text;        // what a compiler error expected ("COMMAND"), the system's reason of a
                           // data file's failed write; empty for others
  std::string value;       // the offending value as shown in $ZERROR; empty when none
  std::string ecode;       // $ECODE
  std::string zerror;      // $ZERROR
  std::string ztrap;       // $ZTRAP
  bool ecode_recording = true;  // off: errors leave $ECODE and the frames' items alone
  bool place_recording = true;  // off: $ZERROR texts carry no M place
};
ErrorState& rt_error_state();

// The whole error state, kept aside and put back, for callers that compile or evaluate
// without disturbing it (the syntax check, the debugger, $STACK's source reads).
void rt_error_state_save(ErrorState& saved);
void rt_error_state_restore(const ErrorState& saved);

// ---- the recorders: each records and returns; the caller throws ----------------------

// An error of a kind, or of a standard code with its kind. The value, when given, is
// the offending one ($ZERROR shows a reference as its text).
void rt_error_kind(int kind, const char* module, int line, const Value* value = nullptr);
void rt_error_mcode(int code, int kind, const char* module, int line, const Value* value = nullptr);
// An error of a kind with the text of what was expected and the source shown (none
// when empty).
void rt_error_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value = {});

// Throws the error just recorded, with the details of the error state.
[[noreturn]] void rt_error_throw(int kind, const char* module, int line);

// Record, then throw `mexception`.
[[noreturn]] void rt_raise_kind(int kind, const char* module, int line, const Value* value = nullptr);
[[noreturn]] void rt_raise_mcode(int code, int kind, const char* module, int line, const Value* value = nullptr);
[[noreturn]] void rt_raise_kind_text(int kind, int line, const char* module, std::string_view text,
                                     std::string_view value = {});

// The string form of a value as error texts show it: a reference as its text, a number
// in canonic form. Leaves nothing on the StringStack and never raises.
std::string rt_error_value_text(const Value* value);

// Formats $ZERROR from printf-style pieces (%s, %d, %.*s, %%; "%.*s" keeps NUL bytes),
// cut to kMaxStringLength bytes.
void rt_zerror_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- for the recorders of the runtime ------------------------------------------------

// What every recorder does first: counts the error, notes its kind, standard code and
// raising place, and clears the text and value of the one before.
ErrorState& rt_error_begin(int kind, int code, const char* module, int line);
// The $ECODE item of the error: into the current frame (building the $STACK items of the
// frames), then appended to $ECODE while `extra` more bytes keep it below 512, else
// $ECODE restarts with the item alone. Nothing with ecode recording off.
void rt_error_record_item(const std::string& item, std::size_t extra);

// Where in M code the error happened (":label+offset^routine:"); empty with place
// recording off or outside M code.
std::string rt_error_m_place();

// The runtime's part of recording, installed by it: the M place of the nearest level
// from the current one down that is no XECUTE (empty at level 0); and the $ECODE item of
// the error into the current frame with the $STACK items of the frames. Minimal: no place
// and nothing kept, as no M code runs in a program without the runtime.
extern Upcall<std::string()> rt_error_frame_place;
extern Upcall<void(const char* item, std::size_t length)> rt_error_frame_item;

// ---- the special variables (getters push their result on the StringStack) ------------

const Value* rt_error_get_ecode();
const Value* rt_zerror_get();
void rt_zerror_set(const Value* value);
// The raising place of the last error ("rt_math*376").
const Value* rt_zerror_place();

uint64_t rt_error_count_get();
uint64_t rt_error_count_next();

}  // namespace kovra
