/*
 * Keeps the details of the latest error in one process-wide state and turns error kinds and M
 * codes into their texts. The rt_error_ functions that take a place only record, through record();
 * their rt_raise_ counterparts record first and then throw a mexception. The exception carries
 * just kind, module and line, so a handler that needs the M code, text or value must read the
 * state before another error overwrites it.
 */
#include "engine/runtime/rt_error.h"

namespace kovra {

namespace {

// Indexed directly by kind, so the order must follow the kind numbers; slot 0 stands for no kind.
// A missing entry would leave a null pointer at the end, which the string building below cannot
// take.
constexpr const char* kKindNames[kErrorKindCount + 1] = {
    "",
    "MAXSTRING", "SYNTAX", "ILLEGAL VALUE", "MAXNUMBER", "MINNUMBER", "DIVIDE", "ILLEGAL", "FUNCTION", "DEVICE",
    "DEVICELIMIT", "UNIMPLEMENTED", "UNDEFINED", "SUBSCRIPT", "SSVNSUBSCRIPT", "COMMAND", "SELECT", "SELECTARGS",
    "MAXOBJCODE", "DATABASE", "MEMORY", "TLEVEL", "PATTERNLIMIT", "NAME", "NOROUTINE", "LABELREDEF", "PARAMLIMIT",
    "STACKLIMIT", "INTERRUPT", "NOLINE", "NAMESPACE", "PARAMETER", "NAKED", "ECODETRAP", "JOB", "NOTOPEN",
    "MNEMSPACE", "ENDOFFILE", "DEVPARAM", "WRITE", "READ", "SYNTAX INDEX LIMIT", "SSVN VALUE", "ACCEPT",
    "DBREADONLY", "BYTECODE", "EDITED", "LIST", "NULL VALUE", "RANGE", "LIBRARY LOAD", "STORE",
    "INVALID BIT STRING", "ZTRAP", "NOZROUTINE", "DBLIMIT", "DBEXTEND", "STRINGSTACK", "PCRE", "FNSYNTAX",
    "SSVN NAME",
};

struct AnsiText {
  int code;
  const char* text;
};

// The codes have gaps (25, 34, 46 to 56, 59), so the table is searched by code and not indexed.
constexpr AnsiText kAnsiTexts[] = {
    {1, "Naked indicator undefined."},
    {2, "Invalid $FNumber code string combination."},
    {3, "$Random argument less than 1."},
    {4, "No true condition in $Select."},
    {5, "Line reference less than 0 (zero)."},
    {6, "Undefined local variable."},
    {7, "Undefined global variable."},
    {8, "Undefined special variable."},
    {9, "Divide by zero."},
    {10, "Invalid pattern match range."},
    {11, "No parameters passed."},
    {12, "Invalid line reference (negative offset)."},
    {13, "Invalid line reference (line not found)."},
    {14, "Line level not one (1)."},
    {15, "Undefined index variable."},
    {16, "Quit with an argument not allowed."},
    {17, "Quit with an argument required."},
    {18, "Fixed-length Read not greater than 0 (zero)."},
    {19, "Cannot merge a tree or subtree into itself."},
    {20, "Line must have a formal list."},
    {21, "Formal list name duplication."},
    {22, "Set or Kill to ^$Global structured system variable name (SSVN) when data in global."},
    {23, "Set or Kill to ^$Job structured system variable name (SSVN) for non-existent job number."},
    {24, "Change to collation algorithm while subscripted local variables defined."},
    {26, "Non-existent environment (non-existent namespace)."},
    {27, "Attempt to roll back a transaction that is not re-startable."},
    {28, "Mathematical function, parameter out of range."},
    {29, "Set or Kill on structured system variable name (SSVN) not allowed by implementation."},
    {30, "Reference to global variable with different collating sequence within a collating algorithm."},
    {31, "Device control mnemonic expression used for a device without a mnemonic space being selected."},
    {32, "Device control mnemonic used in user-defined mnemonic space which has no associated line."},
    {33, "Set or Kill to ^$Routine when the routine specified exists."},
    {35, "Device does not support mnemonic spaces."},
    {36, "Incompatible mnemonic spaces."},
    {37, "Read from device identified by null string."},
    {38, "Invalid structured system variable name (SSVN) subscript."},
    {39, "Invalid $Name argument."},
    {40, "Call by reference in the actual parameter list in Job command."},
    {41, "Invalid Lock argument within a transaction."},
    {42, "Invalid Quit within a transaction."},
    {43, "Invalid range value ($X,$Y)."},
    {44, "Invalid command outside a transaction."},
    {45, "Invalid GoTo reference."},
    {57, "A label is defined more than once in a routine."},
    {58, "Too few formal parameters."},
    {60, "Unsupported SSVN name."},
};

// Text and value default to empty so that an error without them clears what the previous one left.
void record(int kind, int code, const char* module, int line, std::string item, std::string_view text = {},
            std::string_view value = {}) {
  ErrorState& s = rt_error_state();
  ++s.count;
  s.kind = kind;
  s.mcode = code;
  s.place = std::string(module) + "*" + std::to_string(line);
  // With recording off the earlier item stays, while every other field set here already describes
  // the new error.
  if (s.ecode_recording) s.ecode_item = std::move(item);
  s.text = text;
  s.value = value;
}

}  // namespace

// Kind 0 and kinds out of range give an empty string, never null, so the callers below can append
// the result unchecked.
const char* rt_error_kind_name(int kind) { return kind >= 1 && kind <= kErrorKindCount ? kKindNames[kind] : ""; }

std::string rt_error_mnemonic(int kind) { return std::string("<") + rt_error_kind_name(kind) + ">"; }

// Null for a code without a text, so test the result before making a string of it.
const char* rt_error_ansi_text(int code) {
  for (const AnsiText& t : kAnsiTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

// The commas on both sides are part of the item: code 22 gives ",M22,".
std::string rt_error_ecode_item_m(int code) { return ",M" + std::to_string(code) + ","; }
// COMMAND gives ",ZCOMMAND,"; an unknown kind leaves just ",Z,".
std::string rt_error_ecode_item_z(int kind) { return std::string(",Z") + rt_error_kind_name(kind) + ","; }

// Built on the first call and shared by all threads, without a lock here. The reference is to the
// live state, so a later error shows through it.
ErrorState& rt_error_state() {
  static ErrorState state;
  return state;
}

void rt_error_state_save(ErrorState& saved) { saved = rt_error_state(); }

// Puts back the whole state, count and ecode_recording included, so errors recorded since the save
// leave no trace in it.
void rt_error_state_restore(const ErrorState& saved) { rt_error_state() = saved; }

// Code 0 marks an error without an M code; its item is then made from the kind.
void rt_error_kind(int kind, const char* module, int line) {
  record(kind, 0, module, line, rt_error_ecode_item_z(kind));
}

// The item names the M code while the kind is still stored: code 22 with kind JOB records both,
// but the item is ",M22,".
void rt_error_mcode(int code, int kind, const char* module, int line) {
  record(kind, code, module, line, rt_error_ecode_item_m(code));
}

// Here line comes before module, the reverse of the functions above.
void rt_error_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value) {
  record(kind, 0, module, line, rt_error_ecode_item_z(kind), text, value);
}

// Recording comes before the throw, so whoever catches it finds the state already filled.
void rt_raise_kind(int kind, const char* module, int line) {
  rt_error_kind(kind, module, line);
  throw mexception{kind, module, line};
}

void rt_raise_mcode(int code, int kind, const char* module, int line) {
  rt_error_mcode(code, kind, module, line);
  throw mexception{kind, module, line};
}

void rt_raise_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value) {
  rt_error_kind_text(kind, line, module, text, value);
  throw mexception{kind, module, line};
}

}  // namespace kovra
