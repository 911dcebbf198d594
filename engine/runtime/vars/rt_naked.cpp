#include "engine/runtime/vars/rt_naked.h"

#include <cstring>

#include "engine/core/rt_error.h"
#include "engine/functions/kvr_f_reference_text.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/core/rt_key.h"
#include "engine/core/rt_reftext.h"
#include "engine/runtime/vars/rt_naked_state.h"
#include "engine/storage/shared/db_name_context.h"

namespace kovra {

namespace {

// The linear form: kind byte, subscript count byte, then the namespace (the empty
// string when none), the name and each subscript as whole Values. It holds no
// addresses, so a frame's heap copy is simply its bytes.
constexpr std::size_t kKindAt = 0;
constexpr std::size_t kCountAt = 1;
constexpr std::size_t kValuesAt = 2;

constexpr unsigned char kEmptyString[2] = {0, 0};

struct Writer {
  unsigned char* out;
  std::size_t length;

  void put(const Value* v) {
    const std::size_t n = rt_var_size(v);
    if (n > kNakedBufferSize - length) rt_raise_kind(ek_subscript, "rt_naked", 120);
    std::memcpy(out + length, v, n);
    length += n;
  }
};

// The next Value of the linear form, copied onto the StringStack.
const Value* take(const unsigned char*& at) {
  const Value* copy = rt_var_push_copy(rt_var_at(at));
  at += rt_var_size(copy);
  return copy;
}

// The linear form as a new RefRecord on the StringStack.
Value* decode(const NakedBuffer& buffer) {
  Value* v = rt_var_push_ref();
  RefRecord& ref = *rt_var_ref(v);
  ref.ref_kind = rk_global;
  if (buffer.length == 0) {
    ref.name = rt_var_push_bytes(0, nullptr);
    return v;
  }
  ref.ref_kind = buffer.bytes[kKindAt];
  ref.count = buffer.bytes[kCountAt];
  const unsigned char* at = buffer.bytes + kValuesAt;
  const Value* nspace = take(at);
  if (!rt_var_is_string(nspace) || rt_var_string_length(nspace) != 0) ref.nspace = nspace;
  ref.name = take(at);
  for (int i = 0; i < ref.count; ++i) ref.subscripts[i] = take(at);
  return v;
}

// The buffer becomes the frame's copy.
void store_copy(StackFrame& frame, const NakedBuffer& buffer) {
  if (frame.naked_copy && frame.naked_copy != rt_var_shared_empty() &&
      rt_var_string_length(frame.naked_copy) == buffer.length) {
    // A reference of the same length, as a loop over one global makes: the frame's own
    // copy takes the new bytes.
    std::memcpy(rt_var_string_bytes(frame.naked_copy), buffer.bytes, buffer.length);
  } else {
    Value* copy = rt_var_heap_bytes(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
    rt_var_heap_free(frame.naked_copy);
    frame.naked_copy = copy;
  }
}

// The level whose copy a mode-1 setting takes: the first from the current one down that
// owns a copy, else 0.
int owner_level() {
  int level = rt_frame_level();
  while (level > 0 && rt_frame_at(level)->naked_copy == nullptr) --level;
  return level;
}

// Whether the pending indicator's frame still lives with the copy it was set for.
bool pending_holds(const NakedPendingKey& p) {
  return p.on && p.level <= rt_frame_level() && rt_frame_at(p.level)->naked_copy == p.copy;
}

// A global RefRecord on the StringStack of the name and the subscripts of the encoded key.
const RefRecord& key_ref(const Value* name, const uint8_t* key, int count) {
  RefRecord& ref = *rt_var_ref(rt_var_push_ref());
  ref.ref_kind = rk_global;
  ref.name = name;
  const uint8_t* at = key;
  for (int i = 0; i < count; ++i, at += std::size_t(at[0]) + 1) ref.subscripts[i] = rt_gbl_key_decode_subscript(at);
  ref.count = count;
  return ref;
}

const RefRecord& pending_ref(const NakedPendingKey& p) { return key_ref(rt_var_at(p.name), p.key, p.count); }

// A pending indicator goes into its frame's copy (the work buffer left alone), or away
// when its frame is gone; every reading or setting of the frames' copies comes after it.
void settle() {
  NakedPendingKey& p = rt_naked_state().pending;
  if (!p.on) return;
  if (pending_holds(p)) {
    const StringStackMark mark;
    const RefRecord& ref = pending_ref(p);
    NakedBuffer& buffer = rt_naked_state().buffer;
    NakedBuffer kept;
    kept.length = buffer.length;
    std::memcpy(kept.bytes, buffer.bytes, buffer.length);
    rt_naked_linearize(ref);
    store_copy(*rt_frame_at(p.level), buffer);
    buffer.length = kept.length;
    std::memcpy(buffer.bytes, kept.bytes, kept.length);
  }
  p.on = false;
}

// The work buffer becomes the copy of the levels the mode names.
void store_copies(int mode) {
  settle();
  const NakedBuffer& buffer = rt_naked_state().buffer;
  for (int level = rt_frame_level(); level >= 0; --level) {
    StackFrame& frame = *rt_frame_at(level);
    if (frame.naked_copy == nullptr && level != 0) continue;
    store_copy(frame, buffer);
    if (mode == 1) return;
  }
}

// Keeps only the Value at v, moved down to the mark.
const Value* keep_at(StackMark mark, const Value* v) {
  const std::size_t n = rt_var_size(v);
  std::memmove(mark, v, n);
  rt_var_stack_restore(mark + n);
  return rt_var_at(mark);
}

}  // namespace

std::size_t rt_naked_linearize(const RefRecord& ref) {
  NakedBuffer& buffer = rt_naked_state().buffer;
  Writer w{buffer.bytes, kValuesAt};
  w.out[kKindAt] = static_cast<unsigned char>(ref.ref_kind);
  w.out[kCountAt] = static_cast<unsigned char>(ref.count);
  const Value* empty = rt_var_at(kEmptyString);
  w.put(ref.nspace ? ref.nspace : empty);
  w.put(ref.name ? ref.name : empty);
  for (int i = 0; i < ref.count; ++i) w.put(ref.subscripts[i]);
  buffer.length = static_cast<uint16_t>(w.length);
  return w.length;
}

void rt_naked_set(const RefRecord& ref, int mode) {
  if (!rt_naked_state().tracking) return;
  rt_naked_linearize(ref);
  store_copies(mode);
}

void rt_naked_set_key(const Value* name, const uint8_t* key, std::size_t length, int count) {
  NakedState& s = rt_naked_state();
  if (!s.tracking) return;
  const std::size_t name_size = rt_var_size(name);
  if (name_size > sizeof s.pending.name) {
    // Longer than any name the checks let through: the indicator is made at once.
    const StringStackMark mark;
    rt_naked_set(key_ref(name, key, count), 1);
    return;
  }
  NakedPendingKey& p = s.pending;
  // Mostly the current frame owns the copy (or is level 0): its level and copy are had
  // without a walk down the frames.
  int level = rt_name_utils_context().frame_level;
  const StackFrame* frame = rt_frame_current();
  if (frame->naked_copy == nullptr && level > 0) {
    level = owner_level();
    frame = rt_frame_at(level);
  }
  if (p.on && p.level != level) settle();
  p.level = level;
  p.copy = frame->naked_copy;
  rt_var_move_bytes(p.name, name, name_size);
  p.count = count;
  p.length = length;
  rt_var_move_bytes(p.key, key, length);
  p.on = true;
}

void rt_naked_reset(int mode) {
  if (!rt_naked_state().tracking) return;
  rt_naked_state().buffer.length = 0;
  store_copies(mode);
}

namespace {

// The innermost frame copy of the indicator into `buffer`; its length.
std::size_t load_into(NakedBuffer& buffer) {
  buffer.length = 0;
  for (int level = rt_frame_level(); level >= 0; --level) {
    const Value* copy = rt_frame_at(level)->naked_copy;
    if (copy == nullptr) continue;
    buffer.length = static_cast<uint16_t>(rt_var_string_length(copy));
    std::memcpy(buffer.bytes, rt_var_string_bytes(copy), buffer.length);
    break;
  }
  return buffer.length;
}

}  // namespace

std::size_t rt_naked_load() {
  settle();
  return load_into(rt_naked_state().buffer);
}

void rt_naked_frames_text(RefTextOut& out) {
  const StringStackMark mark;
  const NakedPendingKey& p = rt_naked_state().pending;
  if (pending_holds(p)) {
    const RefRecord& ref = pending_ref(p);
    out.put_record(ref, ref.count);
    return;
  }
  NakedBuffer copy;
  load_into(copy);
  const RefRecord& ref = *rt_var_ref(decode(copy));
  if (rt_var_string_length(ref.name) != 0) out.put_record(ref, ref.count);
}

void rt_naked_clear_frame() {
  rt_naked_load();
  const NakedBuffer& buffer = rt_naked_state().buffer;
  StackFrame& frame = *rt_frame_current();
  Value* copy = rt_var_heap_bytes(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
  rt_var_heap_free(frame.naked_copy);
  frame.naked_copy = copy;
}

void rt_naked_assign(const Value* text) {
  const StringStackMark mark;
  const Value* s = rt_var_string_of(text);
  if (rt_var_string_length(s) == 0) {
    rt_naked_reset(1);
    return;
  }
  const RefRecord& ref = *rt_var_ref(rt_linear_parse_ref(s));
  // The checks a global access runs first keep the linear form within the buffer; the
  // last subscript may be empty, as $ORDER leaves it.
  rt_name_utils_check_null(ref, false);
  rt_name_utils_check_lengths(ref);
  rt_naked_set(ref, 1);
}

void rt_naked_set_reference(const Value* text) {
  rt_naked_clear_frame();
  rt_naked_assign(text);
}

const Value* rt_naked_reference() {
  const StackMark mark = rt_var_stack_mark();
  rt_naked_load();
  const RefRecord& ref = *rt_var_ref(decode(rt_naked_state().buffer));
  if (rt_var_string_length(ref.name) == 0) {
    rt_var_stack_restore(mark);
    return rt_var_push_bytes(0, nullptr);
  }
  return keep_at(mark, kvr_f_reference_text(ref, nullptr));
}

Value* rt_naked_resolve() {
  rt_naked_load();
  Value* v = decode(rt_naked_state().buffer);
  const RefRecord& ref = *rt_var_ref(v);
  if (ref.ref_kind != rk_global) rt_raise_mcode(1, ek_naked, "rt_naked", 295);
  if (ref.count <= 0) rt_raise_mcode(1, ek_naked, "rt_naked", 315);
  return v;
}

NakedSave::NakedSave() : tracking_(rt_naked_state().tracking) {
  const NakedBuffer& buffer = rt_naked_state().buffer;
  buffer_.length = buffer.length;
  std::memcpy(buffer_.bytes, buffer.bytes, buffer.length);
  rt_naked_state().tracking = false;
}

NakedSave::~NakedSave() {
  NakedBuffer& buffer = rt_naked_state().buffer;
  buffer.length = buffer_.length;
  std::memcpy(buffer.bytes, buffer_.bytes, buffer_.length);
  rt_naked_state().tracking = tracking_;
}

}  // namespace kovra
