// The end of a process's M work: what its levels hold on the heap goes, the local-variable
// area, the frame limit and the routine slots are forgotten, and the ProcessContext is let
// go, so that M work the same process does later starts from its own instance's settings.
#pragma once

namespace kovra {

void rt_frames_release();
// The routine slots all free and nothing current (rt_frames_release does it too).
void kvr_runtime_state_release();

}  // namespace kovra
