// The end of a process's use of its record (db_process_context.h): the record goes, and
// the next use makes a new one from the ServerBlock the process holds then.
#pragma once

namespace kovra {

// Frees the record and puts the process-local record (rt_name_utils_local_context) back
// as it started, so that no state word outlives the M work; what points into the record
// (the interpreter's frames and local area) must have been let go first (rt_frames_release).
void shm_process_context_release();

}  // namespace kovra
