// The end of a process's use of its frames: what its levels hold on the heap goes, the
// local-variable area and the frame limit are forgotten, and the ProcessContext is let go,
// so that a later instance of the same process starts from its own settings.
#pragma once

namespace kovra {

void rt_frames_release();

}  // namespace kovra
