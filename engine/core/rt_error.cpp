/*
 * Records an error in one process-wide state, builds its $ECODE and $ZERROR texts and throws the
 * exception made from them. A recorder first calls rt_error_begin, which counts the error and
 * clears the old details, then adds the $ECODE item, and formats $ZERROR last. The raising
 * functions run a recorder and then rt_error_throw, which reads what the recorder left in the
 * state. The M place and the hand-over of the item to the frame go through two upcall slots, which
 * do nothing useful until real functions are installed.
 */
#include "engine/core/rt_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

// A new $ECODE item restarts $ECODE when appending it would reach this length.
constexpr std::size_t kEcodeAppendLimit = 512;

// Indexed by the error kind, with an empty entry for 0, so the order must follow the numbering of
// the kinds. An entry too few would still compile and leave a null pointer at the end.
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

// Searched by code, not indexed: the numbers have gaps, such as 25 and 34, and for those the
// lookup gives null.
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

void cut_to_limit(std::string& text) {
  if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
}

// Room a reference text needs on the StringStack while it is built: the text itself and
// the numbers its subscripts are checked as.
constexpr std::size_t kReferenceTextRoom = 8192;

}  // namespace

// An error must not fail while it is being recorded: nothing here needs the StringStack
// but a reference's text, which is given up when the room for it is not there.
std::string rt_error_value_text(const Value* v) {
  if (rt_var_is_string(v)) return std::string(rt_var_string_view(v));
  switch (rt_var_kind(v)) {
    case vk_int32:
    case vk_int64:
      return std::to_string(rt_var_integer(v));
    case vk_double: {
      char text[kNumberTextSize];
      return std::string(text, std::size_t(rt_var_format_double(rt_var_double(v), text)));
    }
    case vk_ref:
    case vk_naked_ref: {
      // Without this much room the reference is reported with an empty text, so that recording one
      // error does not raise another.
      if (std::size_t(g_string_stack.limit - g_string_stack.top) < kReferenceTextRoom) return {};
      // The text is copied into the returned string before the mark puts the stack top back.
      const StringStackMark mark;
      return std::string(rt_var_string_view(rt_linear_format_record(*rt_var_ref(v))));
    }
    default:
      return {};
  }
}

namespace {

// $ZERROR of a kind: the mnemonic, then the place and the value, each when known.
void format_kind_zerror(int kind, const std::string& place, const Value* value) {
  // Relies on rt_error_begin having emptied s.value: without a value nothing is written to it
  // here, and an older one would remain in the state.
  ErrorState& s = rt_error_state();
  const std::string mnemonic = rt_error_mnemonic(kind);
  if (value) s.value = rt_error_value_text(value);
  const int n = int(s.value.size());
  // The test is on the pointer, not on the text, so a value with an empty text still leaves its "
  // *" at the end.
  if (!place.empty() && value) {
    rt_zerror_format("%s %s *%.*s", mnemonic.c_str(), place.c_str(), n, s.value.data());
  } else if (value) {
    rt_zerror_format("%s *%.*s", mnemonic.c_str(), n, s.value.data());
  } else if (!place.empty()) {
    rt_zerror_format("%s %s", mnemonic.c_str(), place.c_str());
  } else {
    rt_zerror_format("%s", mnemonic.c_str());
  }
}

const Value* push_text(const std::string& text) { return rt_var_push_bytes(text.size(), text.data()); }

}  // namespace

// A kind out of range gives an empty name, hence the mnemonic "<>" and the item ",Z,".
const char* rt_error_kind_name(int kind) { return kind >= 1 && kind <= kErrorKindCount ? kKindNames[kind] : ""; }

std::string rt_error_mnemonic(int kind) { return std::string("<") + rt_error_kind_name(kind) + ">"; }

const char* rt_error_ansi_text(int code) {
  for (const AnsiText& t : kAnsiTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

// Items carry a comma at both ends, so one can stand alone as $ECODE; rt_error_record_item drops
// the leading comma when it appends.
std::string rt_error_ecode_item_m(int code) { return ",M" + std::to_string(code) + ","; }
std::string rt_error_ecode_item_z(int kind) { return std::string(",Z") + rt_error_kind_name(kind) + ","; }

// Built on first use, so code that runs during static initialisation can already reach it.
ErrorState& rt_error_state() {
  static ErrorState state;
  return state;
}

void rt_error_state_save(ErrorState& saved) { saved = rt_error_state(); }

void rt_error_state_restore(const ErrorState& saved) { rt_error_state() = saved; }

// The minimal function gives an empty place, which the formatters treat as unknown and leave out
// of $ZERROR.
Upcall<std::string()> rt_error_frame_place{"error_frame_place", [] { return std::string(); }};
Upcall<void(const char*, std::size_t)> rt_error_frame_item{"error_frame_item", [](const char*, std::size_t) {}};

std::string rt_error_m_place() { return rt_error_state().place_recording ? rt_error_frame_place() : std::string(); }

// Must come first in a recorder, since it clears the text and value that the later steps fill. The
// place is that of the raising C++ code, such as "rt_binary_oper*54", not the M place. The $ECODE
// and $ZERROR texts are left as they were.
ErrorState& rt_error_begin(int kind, int code, const char* module, int line) {
  ErrorState& s = rt_error_state();
  ++s.count;
  s.kind = kind;
  s.mcode = code;
  s.place = std::string(module) + "*" + std::to_string(line);
  s.text.clear();
  s.value.clear();
  return s;
}

// `extra` is the caller's count of the characters an append would add, used only for the limit.
// While recording is off, neither $ECODE nor the frame sees the item.
void rt_error_record_item(const std::string& item, std::size_t extra) {
  ErrorState& s = rt_error_state();
  if (!s.ecode_recording) return;
  s.ecode_item = item;
  rt_error_frame_item(item.data(), item.size());
  if (!s.ecode.empty() && s.ecode.size() + extra < kEcodeAppendLimit) {
    if (s.ecode.back() != ',') s.ecode += ',';
    // Copies from position 1, past the item's leading comma: ",M6," followed by ",ZUNDEFINED,"
    // becomes ",M6,ZUNDEFINED,".
    s.ecode.append(item, 1);
  } else {
    // Starts afresh with this item alone, either because $ECODE was empty or because the limit
    // would be reached; the earlier items are dropped.
    s.ecode = item;
  }
}

// ---- the recorders ---------------------------------------------------------------------

void rt_error_kind(int kind, const char* module, int line, const Value* value) {
  rt_error_begin(kind, 0, module, line);
  // The 2 stands for the "Z" and the closing comma: "ZSYNTAX," adds 6 + 2 = 8 characters.
  rt_error_record_item(rt_error_ecode_item_z(kind), std::strlen(rt_error_kind_name(kind)) + 2);
  format_kind_zerror(kind, rt_error_m_place(), value);
}

void rt_error_mcode(int code, int kind, const char* module, int line, const Value* value) {
  rt_error_begin(kind, code, module, line);
  // A fixed allowance instead of the exact length: "M6," adds 3 characters, and a code of three
  // digits would add 5.
  rt_error_record_item(rt_error_ecode_item_m(code), 5);
  format_kind_zerror(kind, rt_error_m_place(), value);
}

// Takes the line before the module, unlike the other recorders. Here an empty value counts as
// none, so no "*" is written for it. Neither view may point into the state's own text or value,
// because both are cleared before they are copied.
void rt_error_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value) {
  ErrorState& s = rt_error_begin(kind, 0, module, line);
  s.text = text;
  s.value = value;
  rt_error_record_item(rt_error_ecode_item_z(kind), std::strlen(rt_error_kind_name(kind)) + 2);
  const std::string place = rt_error_m_place();
  const std::string mnemonic = rt_error_mnemonic(kind);
  const int n = int(s.value.size());
  if (!place.empty() && !value.empty()) {
    rt_zerror_format("%s %s%s: *%.*s", mnemonic.c_str(), place.c_str(), s.text.c_str(), n, s.value.data());
  } else if (!value.empty()) {
    rt_zerror_format("%s :%s: *%.*s", mnemonic.c_str(), s.text.c_str(), n, s.value.data());
  } else if (!place.empty()) {
    rt_zerror_format("%s %s %s", mnemonic.c_str(), place.c_str(), s.text.c_str());
  } else {
    rt_zerror_format("%s :: %s", mnemonic.c_str(), s.text.c_str());
  }
}

// Takes the M code, $ZERROR and the text from the state, so a recorder must have run just before;
// otherwise the exception would carry the details of an earlier error.
void rt_error_throw(int kind, const char* module, int line) {
  const ErrorState& s = rt_error_state();
  throw mexception(kind, module, line, s.mcode, s.zerror, s.text);
}

void rt_raise_kind(int kind, const char* module, int line, const Value* value) {
  rt_error_kind(kind, module, line, value);
  rt_error_throw(kind, module, line);
}

void rt_raise_mcode(int code, int kind, const char* module, int line, const Value* value) {
  rt_error_mcode(code, kind, module, line, value);
  rt_error_throw(kind, module, line);
}

void rt_raise_kind_text(int kind, int line, const char* module, std::string_view text, std::string_view value) {
  rt_error_kind_text(kind, line, module, text, value);
  rt_error_throw(kind, module, line);
}

// A small formatter that knows %s, %d, %.*s and %%. Bytes given with a length may contain zero
// bytes, while a %s argument ends at its first one. The result is built apart and moved in at the
// end, so arguments may point into the current $ZERROR.
void rt_zerror_format(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  // Stops once the text is over the limit, as the rest would be cut off anyway; arguments not yet
  // taken are simply left unread.
  for (const char* p = format; *p != '\0' && text.size() <= kMaxStringLength; ++p) {
    if (*p != '%') {
      text += *p;
    } else if (p[1] == 's') {
      text += va_arg(args, const char*);
      ++p;
    } else if (p[1] == 'd') {
      text += std::to_string(va_arg(args, int));
      ++p;
    } else if (p[1] == '.' && p[2] == '*' && p[3] == 's') {
      const int n = va_arg(args, int);
      const char* bytes = va_arg(args, const char*);
      // The loop condition keeps the size at or below the limit here, so the subtraction cannot
      // wrap. One character beyond the limit is let in, which ends the loop. A length of zero or
      // less adds nothing.
      if (n > 0) text.append(bytes, std::min<std::size_t>(std::size_t(n), kMaxStringLength + 1 - text.size()));
      // Three here and one from the loop step pass the four characters of "%.*s".
      p += 3;
    } else {
      // "%%", and any other conversion taken as text.
      text += '%';
      // For an unknown conversion such as "%x" only the "%" is written now; the "x" follows as
      // ordinary text and no argument is consumed.
      if (p[1] == '%') ++p;
    }
  }
  va_end(args);
  cut_to_limit(text);
  rt_error_state().zerror = std::move(text);
}

// ---- the special variables -------------------------------------------------------------

const Value* rt_error_get_ecode() { return push_text(rt_error_state().ecode); }

const Value* rt_zerror_get() { return push_text(rt_error_state().zerror); }

// Stores the value's text, cut to the string limit; a value of a kind without a text form leaves
// $ZERROR empty. The error count and $ECODE are not touched.
void rt_zerror_set(const Value* value) {
  std::string text = rt_error_value_text(value);
  cut_to_limit(text);
  rt_error_state().zerror = std::move(text);
}

// Gives the module and line set by rt_error_begin, which are kept even when M places are not being
// recorded.
const Value* rt_zerror_place() { return push_text(rt_error_state().place); }

uint64_t rt_error_count_get() { return rt_error_state().count; }

// Advances the count without recording an error: kind, $ECODE and $ZERROR stay as they are. The
// new count is returned.
uint64_t rt_error_count_next() { return ++rt_error_state().count; }

}  // namespace kovra
