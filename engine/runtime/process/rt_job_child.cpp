// JOB on the child's side: the stream on standard input read with every length checked
// before it is used, the actual parameters kept for the mode-4 run, the passed locals
// set, the answer byte.
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/db_exception.h"
#include "engine/core/rt_error.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"
#include "engine/runtime/interp/kvr_runtime.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/runtime/vars/kvr_local.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_wait_checks.h"
#include "platform/process.h"
#include "platform/std_handles.h"

namespace kovra {

namespace {

constexpr uint16_t kMaxStringHeader = 0x7FFF;
// How long one wait for the stream lasts before the safe point is served again.
constexpr int kReadSliceMs = 200;

// The actual parameters of the run, heap copies; the mode-4 arguments point at them.
std::unique_ptr<unsigned char[]>& kept_param(int slot) {
  static std::unique_ptr<unsigned char[]> kept[kMaxCallActuals];
  return kept[slot];
}

// Exactly `length` bytes of standard input; false at its end.
bool read_exact(void* buffer, std::size_t length) {
  auto* at = static_cast<char*>(buffer);
  while (length > 0) {
    const long n = platform_std_read(at, length, kReadSliceMs);
    if (n == 0) return false;
    if (n == kStdReadWaiting) {
      db_wait_checks();
      continue;
    }
    at += n;
    length -= std::size_t(n);
  }
  return true;
}

bool read_header(uint16_t& header) { return read_exact(&header, sizeof header); }

// A string, one of the three number forms, or (with `omitted`) the marker of an omitted
// parameter: the headers a value in the stream may have.
bool valid_header(uint16_t header, bool omitted) {
  if (header <= kMaxStringHeader) return true;
  const int kind = int16_t(header);
  return (kind >= vk_double && kind <= vk_int32) || (omitted && header == kJobStreamMarker);
}

// A value whose header was read: the rest, the whole pushed. Null when it is cut short.
const Value* read_value(uint16_t header) {
  unsigned char head[2];
  std::memcpy(head, &header, sizeof head);
  const std::size_t size = rt_var_size(rt_var_at(head));
  unsigned char* bytes = rt_var_reserve(size);
  std::memcpy(bytes, head, sizeof head);
  if (!read_exact(bytes + sizeof head, size - sizeof head)) return nullptr;
  return rt_var_at(bytes);
}

// The parameter count and the parameters into the kept slots and the mode-4 arguments.
bool read_actuals() {
  uint16_t word = 0;
  if (!read_header(word)) return false;
  // Signed: -1 is "no actual list", 0 to 63 the actuals a call record holds.
  const int count = int16_t(word);
  if (count < -1 || count > kMaxCallActuals) return false;
  JobArguments& arguments = kvr_runtime_job_arguments();
  for (int i = 0; i < count; ++i) {
    const StringStackMark mark;
    uint16_t header = 0;
    if (!read_header(header) || !valid_header(header, true)) return false;
    const Value* value = read_value(header);
    if (value == nullptr) return false;
    rt_job_keep_param(i, value);
    arguments.values[i] = rt_var_at(kept_param(i).get());
  }
  arguments.count = count;
  return true;
}

void answer(char byte) { platform_std_error_write(&byte, 1); }

}  // namespace

void rt_job_keep_param(int slot, const Value* value) {
  const std::size_t size = rt_var_size(value);
  auto copy = std::make_unique<unsigned char[]>(size);
  std::memcpy(copy.get(), value, size);
  kept_param(slot) = std::move(copy);
}

void rt_job_free_params() {
  kvr_runtime_job_arguments() = JobArguments{};
  for (int slot = 0; slot < kMaxCallActuals; ++slot) kept_param(slot).reset();
}

void rt_job_read_params() {
  try {
    for (;;) {
      const StringStackMark mark;
      uint16_t header = 0;
      if (!read_header(header) || header == kJobStreamMarker || header > kMaxStringHeader) return;
      const Value* text = read_value(header);
      if (text == nullptr) return;
      RefRecord* ref = rt_var_ref(rt_linear_parse_ref(text));
      if (ref->ref_kind != rk_local || ref->nspace != nullptr) return;
      if (!read_header(header) || !valid_header(header, false)) return;
      const Value* value = read_value(header);
      if (value == nullptr) return;
      kvr_local_set(*ref, value);
    }
  } catch (const mexception&) {
    // A reference text that does not parse, or a local that cannot be set, ends the
    // locals as a failed read does; the job starts with no error recorded.
    ErrorState& errors = rt_error_state();
    errors.ecode.clear();
    errors.zerror.clear();
    errors.place.clear();
  }
}

bool rt_job_child_start(bool own_job_entry, std::string& entry_text) {
  bool read = false;
  {
    const StringStackMark mark;
    uint16_t header = 0;
    const Value* entry = nullptr;
    if (read_header(header) && header <= kMaxStringHeader) entry = read_value(header);
    if (entry == nullptr) {
      log_write_line("Process failed to get job label.");
    } else if (!read_actuals()) {
      log_write_line("Process %d failed to get job parameters.", int(platform_process_id()));
    } else {
      entry_text.assign(rt_var_string_view(entry));
      rt_job_read_params();
      read = true;
    }
  }
  if (read) answer(own_job_entry ? '1' : '0');
  // The parent reads one byte at most and may have gone: nothing written later (a
  // message of last resort, a sanitizer's report) may fail on that pipe.
  platform_std_error_to_null();
  return read;
}

}  // namespace kovra
