// The watch of the connection that is a job's principal device (a serving job of the
// client protocol, the web gateway's included): a thread of its own waits for the client
// to hang up and then asks the job to end as a terminate request does, at its next safe
// point and through its exit path (its transaction settled as OnHalt says, rolled back by
// default, its locks released). The interpreter's loop pays nothing for it: the safe
// point reads the process state it reads anyway.
#pragma once

namespace kovra {

// Starts the watch of the connected socket `fd`; nothing when one runs already or no
// thread can be made (the job then runs unwatched).
void rt_hangup_watch_start(int fd);
// Stops the watch and waits for its thread; before the socket closes. Idempotent.
void rt_hangup_watch_stop();
// Run by the safe point that honours a terminate request: when the client's hang-up
// asked for it in the middle of the job's work, logs one line naming the job. A job
// whose client left while it waited for the client's input ends without one, as it
// would have by the end of that input.
void rt_hangup_watch_note_end();

}  // namespace kovra
