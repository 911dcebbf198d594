// The end of a process's use of its record (db_process_context.h): the record goes, and
// the next use makes a new one from the ServerBlock the process holds then.
#pragma once

namespace kovra {

// Frees the record; what points into it (the interpreter's frames and local area) must
// have been let go first (rt_frames_release).
void shm_process_context_release();

}  // namespace kovra
