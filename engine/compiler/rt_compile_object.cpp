/*
 * Compiles source lines one by one into a parser context, then packs its pool, labels and code
 * into one byte object behind a header. An error in a line is listed and the loop normally goes
 * on, so one run can report many lines. Label entries sit in the global g_label_table while their
 * count is in the context, so the two must belong to the same compile until the object is built.
 */
#include "engine/compiler/rt_compile_object.h"

#include <algorithm>

#include "engine/compiler/kvr_parser_context.h"
#include "engine/compiler/kvr_parser_line.h"
#include "engine/compiler/rt_sym_tab.h"
#include "engine/core/rt_var.h"
#include "engine/storage/base/db_crc32.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/storage/shared/rt_horolog.h"

namespace kovra {

namespace {

constexpr const char* kModule = "rt_compile";
constexpr int kLineNoForm = 207;     // a line that fits no line form
constexpr int kLineTooLong = 212;    // a source line longer than a string
constexpr int kAnsiMaxString = 75;

bool is_syntax(int kind) { return kind == ek_syntax || kind == ek_syntax_index_limit; }

// Compiles one line into the routine tape; its errors raise.
void compile_line(ParserContext& context, const std::string& text) {
  const StringStackMark mark;
  if (text.size() > kMaxStringLength) rt_raise_mcode(kAnsiMaxString, ek_maxstring, kModule, kLineTooLong);
  const Value* line = rt_var_push_bytes(text.size(), text.data());
  // A result of 0 means the line was not stored; raising the error here gets it listed.
  if (kvr_parser_compile_routine_line(context, line) <= 0) rt_raise_kind(ek_syntax, kModule, kLineNoForm, line);
}

std::size_t label_bytes(const ParserContext& context) { return std::size_t(context.label_count) * kLabelEntrySize; }
// The end record counts as code, both in the buffer size and in the header's code length.
std::size_t code_bytes(const ParserContext& context) { return std::size_t(context.routine.length) + sizeof kEndRecord; }
std::size_t object_bytes(const ParserContext& context) {
  return kRoutineHeaderSize + std::size_t(context.pool.size) + label_bytes(context) + code_bytes(context);
}

// Header, pool, labels (in the order of the table), code and the end record.
std::vector<uint8_t> build_object(const ParserContext& context) {
  const std::size_t pool = std::size_t(context.pool.size);
  const std::size_t labels = label_bytes(context);
  const std::size_t code = code_bytes(context);
  std::vector<uint8_t> object(object_bytes(context));

  uint8_t* at = object.data() + kRoutineHeaderSize;
  at = std::copy_n(context.pool.data, pool, at);
  for (int32_t i = 0; i < context.label_count; ++i, at += kLabelEntrySize) {
    const LabelEntry& entry = g_label_table[i];
    kvr_store_u16(at, entry.name);
    kvr_store_u16(at + 2, entry.line);
    kvr_store_u16(at + 4, entry.formals);
  }
  at = std::copy_n(context.routine.data, context.routine.length, at);
  std::copy_n(kEndRecord, sizeof kEndRecord, at);

  int32_t day = 0, seconds = 0;
  rt_horolog_now(day, seconds);
  // The checksum covers everything after the header, so pool, labels, code and end record must be
  // in place first. The 16-bit lengths hold because the caller has already refused objects over
  // kMaxStringLength.
  const std::size_t body = object.size() - kRoutineHeaderSize;
  kvr_routine_put_header(object.data(), {kRoutineMagic, kRoutineVersion, uint32_t(day), uint32_t(seconds),
                                         rt_crc32(object.data() + kRoutineHeaderSize, body), uint16_t(pool),
                                         uint16_t(labels), uint16_t(code)});
  return object;
}

}  // namespace

CompileErrorScope::CompileErrorScope()
    : ecode_recording_(rt_error_state().ecode_recording), place_recording_(rt_error_state().place_recording) {
  rt_error_state().ecode_recording = false;
  rt_error_state().place_recording = false;
}

CompileErrorScope::~CompileErrorScope() {
  rt_error_state().ecode_recording = ecode_recording_;
  rt_error_state().place_recording = place_recording_;
}

int rt_compile_object(std::string_view routine, std::span<const std::string> lines, std::vector<uint8_t>& object,
                      CompileErrorListing list) {
  const CompileErrorScope quiet;
  // Cleared before any work, so a return with errors leaves it empty.
  object.clear();
  const ParserContextPtr context = kvr_parser_new_context();
  kvr_parser_init_routine(*context);
  int errors = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    try {
      compile_line(*context, lines[n]);
    } catch (const mexception& e) {
      // Ctrl-C ends the compile, not only the line.
      if (e.kind == ek_interrupt) throw;
      // A line given up half-way leaves its code behind; the next line starts afresh.
      rt_op_lenta_reset(context->line);
      list(int(n), e.kind, lines[n], routine);
      // This line is counted too: after two earlier counted errors the result is 3.
      if (e.kind == ek_maxobjcode) return errors + 1;
      // SYNTAX is listed but does not prevent the object: one SYNTAX line and one overlong line
      // together give 1.
      if (!is_syntax(e.kind)) ++errors;
    }
  }
  if (errors != 0) return errors;

  LabelEntry* labels = g_label_table.data();
  // build_object copies the labels in table order, so the sort must come before it.
  std::sort(labels, labels + context->label_count, [&](const LabelEntry& a, const LabelEntry& b) {
    return rt_sym_tab_compare_labels(context->pool, a, b) < 0;
  });
  // The code can fit its tape and the object still be too big, since header, pool, labels and end
  // record are added to it.
  if (object_bytes(*context) > kMaxStringLength) {
    list(0, ek_maxobjcode, {}, routine);
    return 1;
  }
  object = build_object(*context);
  return 0;
}

}  // namespace kovra
