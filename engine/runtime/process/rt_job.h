// JOB on both sides: the parent's command that starts a child engine and feeds it, and
// the child's reading of that stream; $ZPARENT and $ZCHILD. The job table's operations
// are the shared state's (engine/storage/shared/db_job.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kovra {

struct Value;
struct CallRecord;

// $ZPARENT (the -parent process id) and $ZCHILD (the last JOB child that answered "1").
void rt_job_set_parent(int32_t pid);
void rt_job_set_child(int32_t pid);
const Value* rt_job_parent();  // pushed, a 64-bit integer
const Value* rt_job_child();

// The stream's marker, a vk_none header: an omitted actual, and the end of the locals.
inline constexpr uint16_t kJobStreamMarker = 0xFFFB;

// ---- the parent's side (rt_job_command.cpp) -------------------------------------------

// The job parameters a JOB reads: 1 the namespace, 2 a TCP device, 3 the local names.
inline constexpr int kJobParamSlots = 3;

// JOB entry(actuals):(params):timeout. `params` holds `count` values (null: empty
// position), `timeout` is null when none is given. Starts the instance's engine with
// -job, writes it the stream and waits for its answer byte: $ZCHILD becomes the child's
// pid when it answered "1", else 0. A time-out sets $TEST 1, and 0 once it has passed
// while the wait goes on to the answer or the child's end. Raises M40 (JOB) for an
// actual by reference, JOB for a label without routine in direct mode, M26 (NAMESPACE)
// for a namespace parameter that names none, FUNCTION for a device parameter that is no
// open TCP device, JOB for a bad name list.
void rt_job_command(const CallRecord& call, int count, const Value* const* params, const Value* timeout);

// Children of this process that other parts start (pipe commands) share JOB's list of
// children to reap: one that still runs is kept and reaped without a wait once it has
// ended, when the next JOB or pipe starts or closes.
void rt_job_reap_later(pid_t pid);
void rt_job_reap_ended_children();
// A program started and not waited for ($VIEW("FILE",20), or 21 broken off): the ended
// children are reaped, then this one is kept when it still runs.
void rt_job_keep_child(pid_t pid);

// The list of local names, each "%" or a letter then letters and digits, separated by
// single commas; a run of more than 31 characters is one name. Anything else raises JOB.
void rt_job_check_names(const Value* list);

// Appends to `stream` each listed local (its first 31 characters naming it): its top
// node when it has a value, then its nodes in $QUERY order, each as a reference text and
// a value; then the end marker. Without a list (null) only the end marker.
void rt_job_feed_child(std::string& stream, const Value* list);

// ---- the child's side (rt_job_child.cpp) ----------------------------------------------

// Reads the stream on standard input: the entry reference, the actual parameters (kept
// by rt_job_keep_param for the mode-4 run) and the passed locals (rt_job_read_params).
// A stream whose entry or parameters cannot be read is logged; false then. Standard
// error then points at /dev/null; on success the answer byte ("1" with a JobEntry, else
// "0") goes out before that.
bool rt_job_child_start(bool own_job_entry, std::string& entry_text);
// Keeps a heap copy of the value as actual parameter `slot` (0 to 62) of the run.
void rt_job_keep_param(int slot, const Value* value);
// Sets the passed locals until the end marker, a read that fails or a reference text
// that does not parse.
void rt_job_read_params();
// Frees the kept parameters (the exit path).
void rt_job_free_params();

}  // namespace kovra
