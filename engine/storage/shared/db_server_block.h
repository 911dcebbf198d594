// The instance's configuration and state record in shared memory, read by every
// program of the instance at the offsets below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

inline constexpr size_t kServerBlockSize = 147248;
inline constexpr size_t kPathField = 256;

// One job-information request in flight, asked of one process and answered by its
// listener (rt_jobinfo.h). Lanes let askers of different processes wait side by side;
// none holds a mutex while it waits.
inline constexpr int kInfoLanes = 16;
inline constexpr size_t kInfoReplyBytes = 4224;  // the four values at their longest
struct InfoLane {
  uint32_t generation;  // its step in the low two bits (rt_jobinfo.cpp); atomic
  int32_t target;       // the process asked
  int32_t asker;        // the asking process; 0 once it has left an answer unread
  int32_t reply_count;  // 0 until the answer is written whole; atomic
  uint8_t reply[kInfoReplyBytes];
};
static_assert(sizeof(InfoLane) == 16 + kInfoReplyBytes);

struct ServerBlock {
  char version[8];                 // kVersionTag
  uint32_t wd_flush_begun;         // sequence of the last write flush begun; atomic
  uint32_t wd_flush_done;          // sequence of the last one that succeeded; atomic
  char install_name[32];
  int32_t telnet_start;            // 1: the service starts the telnet listener
  int32_t telnet_port;
  char install_folder[kPathField]; // canonical, ends with "/": the installation it belongs to
  char log_path[kPathField];
  char bij_path[kPathField];
  uint32_t log_file_chunk;
  int32_t process_limit;
  char engine_path[kPathField];
  int32_t device_table_size;
  int32_t device_name_size;
  int32_t storage;                 // bytes
  int32_t routine_cache;           // bytes
  int32_t lock_area_size;          // bytes
  char locale[kPathField];
  uint8_t inverse_weights[256];    // for each weight, the character that has it
  uint8_t weights[256];            // the collation tables, in file order
  uint8_t upper[256];
  uint8_t lower[256];
  int32_t read_line_recall_count;
  int32_t read_line_recall_buffer;
  int32_t frame_count;
  uint8_t pattern_tables[1088];
  uint16_t namespace_length;
  char namespace_name[34];         // upper-cased
  uint32_t db_cache_size;          // bytes
  int32_t buffer_count;
  char day_names[7][40];
  char short_day_names[7][10];
  char month_names[12][40];
  char short_month_names[12][10];
  uint8_t flushes_unmarked;        // 1 while the start's recovery runs (db_write_flush.h); atomic
  char reserved1[1];
  int32_t null_subscripts;
  uint32_t wd_flush_failed;        // sequence of the last one that failed; atomic
  uint32_t global_roots_generation;  // bumped under mutex_cache when a global is made or removed
  char journal_dir[kPathField];    // ends with "/"
  int32_t journal_cache;           // MB
  char current_journal[kPathField];  // under the shared mutex
  char journal_prefix[kPathField];
  int32_t journal_file_limit;      // MB
  int32_t tsn_second;              // under mutex_tsn
  int32_t tsn_counter;
  int32_t transact_level_limit;
  int32_t trap_on_eof;
  int32_t on_halt;                 // 0 nothing set, 1 commit, 2 rollback
  int32_t start_block_owner;       // interlocked exchange only
  int32_t start_phase;             // StartPhase; interlocked store only
  int32_t wd_replay_done;          // 1 once the write daemon's start-up replay ended; atomic
  int64_t counter_frequency;       // ticks per second of the counter behind $ZH
  int64_t counter_at_creation;
  char con_mnemonic[32];
  char tnt_mnemonic[32];
  char auto_start_script[260];
  // The request mailbox of the debugger's commands, under mutex_info (rt_jobinfo.h).
  int32_t request_word;            // 0 job information, 1 and 2 no action, others the debugger's
  int32_t reply_count;             // 0 while no answer; atomic
  uint8_t reply_area[36864];       // the answer's values, each a 16-bit header and its bytes
  int32_t request_target;          // the process the open request is addressed to
  uint32_t request_generation;     // odd while a request is open; claimed by compare-exchange
  int32_t request_sender;          // the requesting process
  uint8_t request_args[36848];     // the request's arguments
  int32_t storage_hold;            // a restoring process: other engines' storage entries wait; atomic
  int32_t spin_timeout;            // ms
  int32_t registered_debugger;
  int32_t attached_job;
  int32_t write_freeze;
  int32_t write_daemon_error;
  InfoLane info_lanes[kInfoLanes];  // zero at creation: every lane free
  int32_t listen_port;             // ListenPort of section TCP: the client protocol's server end
  char reserved2[4];               // the block's size a multiple of 8
};

static_assert(sizeof(ServerBlock) == kServerBlockSize);

// Where the instance's start stands. A new block is zero: no -init run is accepted
// until the creator says the instance is starting (the data-file work of -init must
// never run beside sessions).
enum StartPhase : int32_t {
  start_phase_none = 0,
  start_phase_starting = 1,  // shared objects made, no session yet: -init accepted
  start_phase_running = 2,
  start_phase_stopping = 3,  // the stop has begun: no session is admitted any more
};
static_assert(offsetof(ServerBlock, wd_flush_begun) == 8);
static_assert(offsetof(ServerBlock, install_name) == 16);
static_assert(offsetof(ServerBlock, telnet_start) == 48);
static_assert(offsetof(ServerBlock, install_folder) == 56);
static_assert(offsetof(ServerBlock, log_path) == 312);
static_assert(offsetof(ServerBlock, bij_path) == 568);
static_assert(offsetof(ServerBlock, log_file_chunk) == 824);
static_assert(offsetof(ServerBlock, engine_path) == 832);
static_assert(offsetof(ServerBlock, device_table_size) == 1088);
static_assert(offsetof(ServerBlock, locale) == 1108);
static_assert(offsetof(ServerBlock, inverse_weights) == 1364);
static_assert(offsetof(ServerBlock, weights) == 1620);
static_assert(offsetof(ServerBlock, upper) == 1876);
static_assert(offsetof(ServerBlock, lower) == 2132);
static_assert(offsetof(ServerBlock, read_line_recall_count) == 2388);
static_assert(offsetof(ServerBlock, pattern_tables) == 2400);
static_assert(offsetof(ServerBlock, namespace_length) == 3488);
static_assert(offsetof(ServerBlock, namespace_name) == 3490);
static_assert(offsetof(ServerBlock, db_cache_size) == 3524);
static_assert(offsetof(ServerBlock, day_names) == 3532);
static_assert(offsetof(ServerBlock, short_day_names) == 3812);
static_assert(offsetof(ServerBlock, month_names) == 3882);
static_assert(offsetof(ServerBlock, short_month_names) == 4362);
static_assert(offsetof(ServerBlock, null_subscripts) == 4484);
static_assert(offsetof(ServerBlock, wd_flush_failed) == 4488);
static_assert(offsetof(ServerBlock, global_roots_generation) == 4492);
static_assert(offsetof(ServerBlock, journal_dir) == 4496);
static_assert(offsetof(ServerBlock, journal_cache) == 4752);
static_assert(offsetof(ServerBlock, current_journal) == 4756);
static_assert(offsetof(ServerBlock, journal_prefix) == 5012);
static_assert(offsetof(ServerBlock, journal_file_limit) == 5268);
static_assert(offsetof(ServerBlock, tsn_second) == 5272);
static_assert(offsetof(ServerBlock, transact_level_limit) == 5280);
static_assert(offsetof(ServerBlock, on_halt) == 5288);
static_assert(offsetof(ServerBlock, start_block_owner) == 5292);
static_assert(offsetof(ServerBlock, start_phase) == 5296);
static_assert(offsetof(ServerBlock, wd_replay_done) == 5300);
static_assert(offsetof(ServerBlock, counter_frequency) == 5304);
static_assert(offsetof(ServerBlock, counter_at_creation) == 5312);
static_assert(offsetof(ServerBlock, con_mnemonic) == 5320);
static_assert(offsetof(ServerBlock, tnt_mnemonic) == 5352);
static_assert(offsetof(ServerBlock, auto_start_script) == 5384);
static_assert(offsetof(ServerBlock, request_word) == 5644);
static_assert(offsetof(ServerBlock, reply_count) == 5648);
static_assert(offsetof(ServerBlock, reply_area) == 5652);
static_assert(offsetof(ServerBlock, request_target) == 42516);
static_assert(offsetof(ServerBlock, request_generation) == 42520);
static_assert(offsetof(ServerBlock, request_sender) == 42524);
static_assert(offsetof(ServerBlock, request_args) == 42528);
static_assert(offsetof(ServerBlock, spin_timeout) == 79380);
static_assert(offsetof(ServerBlock, storage_hold) == 79376);
static_assert(offsetof(ServerBlock, write_daemon_error) == 79396);
static_assert(offsetof(ServerBlock, info_lanes) == 79400);
static_assert(offsetof(ServerBlock, listen_port) == 147240);

// The ServerBlock, created when this process is the first opener (the service's path:
// only the service calls it before the block exists). Later calls return the same
// address. Failures throw `exception` (messages 9, 10, 11, "Cannot open kovra.ini
// file.", message 8 for a collation that cannot be loaded, and a block that another
// installation folder made, as shm_attach_server_block); a block of another version
// ends the process with exit code -1.
ServerBlock* shm_get_server_block();

// Attaches to the running instance's block only: false when it does not exist, when
// no service holds the instance lock (shared memory left by a dead instance), or when
// its version tag differs. Nothing is created either way. A block whose installation
// folder is not this process's own (another installation with the same instance name)
// is never attached: `exception`, not logged, whose text names the folder that holds
// the name and the kovra.ini to change. Nor is another user's block: `exception`, not
// logged, whose text says that access is denied and whose instance it is.
bool shm_attach_server_block();

// The block this process holds, or null (read on every frame and mutex check: inline).
extern ServerBlock* g_held_server_block;
inline ServerBlock* shm_server_block_held() { return g_held_server_block; }

// Lets the block go (the service at stop; tests).
void shm_server_block_close();

// Takes the instance lock (<run>/instance.lock) for the rest of the process's life.
// False when another process holds it: the instance is running.
bool shm_instance_lock_hold();
// Removes shared memory that a dead instance of the same name left behind. Shared
// memory of the name that a live service owns (the creator of a ServerBlock owns it for
// its life) belongs to an instance run from another run folder: it is left alone and
// `exception` thrown, logged, naming that service's process.
void shm_clear_stale_objects();
// Ends the processes that a dead instance of the same name left running in the run
// folder (logged; see db_instance_end_leftovers); throws when one cannot be ended. Needs
// the instance lock.
void shm_end_leftovers();
// Gives the instance lock up (the service, last thing at stop).
void shm_instance_lock_release();

}  // namespace kovra
