// The end of a process's use of its record (db_process_context.h): the record goes, and
// the next use makes a new one from the ServerBlock the process holds then.
#pragma once

namespace kovra {

// Frees the record and puts the process-local record (rt_name_utils_local_context) back
// as it started, so that no state word outlives the M work; what points into the record
// (the interpreter's frames and local area) must have been let go first (rt_frames_release).
void shm_process_context_release();
// For a process about to end: a record released from now on is let go but not freed, and
// the exit takes it with the rest of the process. The record is a mapping of its own
// (tens of MB for the local area), so freeing it unmaps it, and every unmap of touched
// memory flushes the processor's address cache, which the exit does once for everything.
void shm_process_context_keep_until_exit();

}  // namespace kovra
