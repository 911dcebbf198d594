// M run-time errors: the error kinds, their texts, and raising them. A raiser records
// the error in the process's error state, then throws `mexception`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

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

// Thrown once the error is recorded: every catcher finds the details in the error
// state. It carries the kind and place too, for catchers outside the interpreter.
struct mexception {
  int kind = 0;
  const char* module = "";
  int line = 0;
};

// Thrown to end the process from a safe point; the only value is the termination.
enum kvr_errcode { kvr_terminate = 0 };

// The mnemonic of a kind ("SYNTAX", "ILLEGAL VALUE"); empty outside 1 to 60.
const char* rt_error_kind_name(int kind);
// The mnemonic between angle brackets: "<SYNTAX>".
std::string rt_error_mnemonic(int kind);
// The text of an ANSI error code, or null when the code has none.
const char* rt_error_ansi_text(int code);

// The $ECODE item of an error: ",M9," for a standard code, ",ZDIVIDE," for a kind.
std::string rt_error_ecode_item_m(int code);
std::string rt_error_ecode_item_z(int kind);

// What the process knows of its last error.
struct ErrorState {
  int kind = 0;            // ErrorKind of the last error
  int mcode = 0;           // its standard code, 0 for the system's own kinds
  std::string place;       // "%s*%d": raising module and line
  std::string ecode_item;  // its $ECODE item
  uint64_t count = 0;      // errors recorded since the process started
  std::string text;        // what a compiler error expected ("COMMAND"); empty for others
  std::string value;       // the source text shown with it
  bool ecode_recording = true;  // off: errors leave the $ECODE item alone
};
ErrorState& rt_error_state();

// The whole error state, kept aside and put back, for callers that compile or evaluate
// without disturbing it (the syntax check, the debugger).
void rt_error_state_save(ErrorState& saved);
void rt_error_state_restore(const ErrorState& saved);

// Record an error of a kind, or of a standard code with its kind.
void rt_error_kind(int kind, const char* module, int line);
void rt_error_mcode(int code, int kind, const char* module, int line);
// Record an error of a kind with the text of what was expected and the source shown.
void rt_error_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value = {});

// Record, then throw `mexception`.
[[noreturn]] void rt_raise_kind(int kind, const char* module, int line);
[[noreturn]] void rt_raise_mcode(int code, int kind, const char* module, int line);
[[noreturn]] void rt_raise_kind_text(int kind, int line, const char* module, std::string_view text,
                                     std::string_view value = {});

}  // namespace kovra
