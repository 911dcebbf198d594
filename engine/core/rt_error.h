// M run-time errors: the error kinds, their texts, and raising them. A raiser records
// the error in the process's error state ($ECODE, $ZERROR, the raising place, the
// frames' $STACK items), then throws `mexception`. Also $ETRAP and $ZTRAP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// What the process knows of its errors. Plain process memory of the main thread.
struct ErrorState {
  int kind = 0;            // ErrorKind of the last error
  int mcode = 0;           // its standard code, 0 for the system's own kinds
  std::string place;       // "%s*%d": raising module and line
  std::string ecode_item;  // its $ECODE item
  uint64_t count = 0;      // errors recorded since the process started
  std::string text;        // what a compiler error expected ("COMMAND"); empty for others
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
// The ZTRAP command's error: "<Z" and the first 32 bytes of the value's text, ">".
void rt_error_ztrap(const Value* value);
// SET $ECODE to a non-empty value: ECODETRAP, with $ECODE exactly that value.
void rt_error_ecode(const Value* value);

// Record, then throw `mexception`.
[[noreturn]] void rt_raise_kind(int kind, const char* module, int line, const Value* value = nullptr);
[[noreturn]] void rt_raise_mcode(int code, int kind, const char* module, int line, const Value* value = nullptr);
[[noreturn]] void rt_raise_kind_text(int kind, int line, const char* module, std::string_view text,
                                     std::string_view value = {});
[[noreturn]] void rt_raise_ztrap(const Value* value);
[[noreturn]] void rt_raise_ecode(const Value* value);

// The string form of a value as error texts show it: a reference as its text, a number
// in canonic form. Leaves nothing on the StringStack and never raises.
std::string rt_error_value_text(const Value* value);

// Formats $ZERROR from printf-style pieces (%s, %d, %.*s, %%; "%.*s" keeps NUL bytes),
// cut to kMaxStringLength bytes.
void rt_zerror_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- the special variables (getters push their result on the StringStack) ------------

// SET $ECODE="": $ECODE empty, the frames' $STACK items freed, the trap flag cleared.
void rt_error_clear();
const Value* rt_error_get_ecode();
const Value* rt_zerror_get();
void rt_zerror_set(const Value* value);
// The raising place of the last error ("rt_math*376").
const Value* rt_zerror_place();

uint64_t rt_error_count_get();
uint64_t rt_error_count_next();

// $ETRAP in effect: the text of the nearest level, from the current one down, that has
// one of its own; empty when none has.
const Value* rt_error_etrap();
int rt_error_etrap_active();
// SET $ETRAP: replaces the text of the nearest level that has one (level 0 when none).
void rt_error_set_etrap(const Value* value);
// NEW $ETRAP: the current level gets a copy of the text in effect.
void rt_error_new_etrap();
// Stores a text as the current level's own $ETRAP.
void rt_error_set_etrap_here(const Value* value);

const Value* rt_ztrap_get();
void rt_ztrap_set(const Value* value);
// SET $ZTRAP: keeps the value as $ZTRAP and turns a non-empty one into an $ETRAP:
// "*entryref" gives the nearest $ETRAP "g entryref"; "entryref" gives the current level
// "g:'$es entryref" and restarts its $ESTACK. SYNTAX "LABEL REFERENCE EXPECTED" for a
// text that is no entry reference, with nothing changed.
void rt_ztrap_assign(const Value* value);

}  // namespace kovra
