// The naked indicator: the last global reference used, which ^(subscripts) completes
// and $REFERENCE shows. Levels that own a copy (level 0 from the first time it is set,
// a level after NEW $REFERENCE) keep it in their frame, so leaving a level brings the
// indicator from before back. Internal work brackets itself with NakedSave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"

namespace kovra {

// The indicator in its linear form fits in this many bytes; every reference that
// passed the subscript length check does.
inline constexpr std::size_t kNakedBufferSize = 4096;

// The process's work buffer: the indicator last linearized or loaded. Length 0 is the
// empty indicator: a global without name or subscripts.
struct NakedBuffer {
  uint16_t length;
  unsigned char bytes[kNakedBufferSize];
};

// Writes the reference (kind, namespace, name, subscripts) into the work buffer and
// returns the bytes used; SUBSCRIPT when it does not fit.
std::size_t rt_naked_linearize(const RefRecord& ref);

// While tracking is on: the reference becomes the indicator of the first level from the
// current one down that owns a copy, or of level 0 (mode 1), or of every level that owns
// one and level 0 (mode 2).
void rt_naked_set(const RefRecord& ref, int mode);
// Mode 1 for a global reference written without a namespace, from its name and its
// encoded key (`length` bytes, `count` subscripts): kept as it is and made into the
// indicator's linear form only when the indicator is read or another setting comes.
void rt_naked_set_key(const Value* name, const uint8_t* key, std::size_t length, int count);
// The same with the empty indicator.
void rt_naked_reset(int mode);
// The innermost copy into the work buffer (none: the empty indicator); its length.
std::size_t rt_naked_load();
// NEW $REFERENCE: the current level owns a copy of the indicator in effect.
void rt_naked_clear_frame();
// SET $REFERENCE: an empty text resets the indicator (mode 1); any other is parsed, runs
// the subscript checks of a global access, and becomes the indicator (mode 1).
void rt_naked_assign(const Value* text);
// NEW $REFERENCE=text: rt_naked_clear_frame, then rt_naked_assign.
void rt_naked_set_reference(const Value* text);
// $REFERENCE: the indicator's text, empty when it has no name.
const Value* rt_naked_reference();
// The indicator's text as the frames keep it, put into `out` (cut when it does not
// fit, never raising), the work buffer left alone: for the listener thread while the
// main thread is parked. Nothing for the empty indicator.
void rt_naked_frames_text(RefTextOut& out);
// The indicator as a new global RefRecord on the StringStack, for a naked reference to
// complete. NAKED (M1) when it is not a global or has no subscripts.
Value* rt_naked_resolve();

// Internal work (routine loads, structured variables, MERGE's node copies) that must
// not change the user's indicator: tracking is off for the guard's life; tracking and
// the work buffer are put back however the scope ends. Guards nest.
class NakedSave {
 public:
  NakedSave();
  ~NakedSave();
  NakedSave(const NakedSave&) = delete;
  NakedSave& operator=(const NakedSave&) = delete;

 private:
  bool tracking_;
  NakedBuffer buffer_;
};

}  // namespace kovra
