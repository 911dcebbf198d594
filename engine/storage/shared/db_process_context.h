// The per-process record of an engine process: its state words, then its stack frames,
// then its local-variable area, in one zero-filled allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// A StackFrame's size with 64-bit pointers (the interpreter's record asserts it); the
// frames themselves belong to the interpreter.
inline constexpr size_t kStackFrameSize = 336;

struct ProcessContext {
  int32_t frame_level;
  int32_t process_id;
  ProcessContext* self;
  int32_t null_subscripts;      // copy of NullSubscripts
  int32_t tlevel;               // $TLEVEL
  int32_t process_state;        // set by the control-event listener
  int32_t safe_point_word;      // acknowledged by the safe point
  int64_t transaction_id;       // of the open outermost transaction
  int32_t journal_on;           // cleared while a rollback replays this process's records
  int32_t trap_on_eof;          // copy of TrapOnEof
  uint16_t namespace_length;
  char namespace_name[34];
  int32_t namespace_database;   // -1 until resolved
  int32_t frame_count;          // frames that follow the record
  int32_t storage;              // bytes of the local-variable area after the frames
};

// The process's record once made: read inline by every variable access, so that
// finding it costs a load.
inline ProcessContext* g_process_context = nullptr;

// Makes the record from the ServerBlock's settings (the process must hold the block).
// Out of memory: `exception` with message 9.
ProcessContext* shm_make_process_context();

// The process's record, created on first use (shm_make_process_context).
inline ProcessContext* shm_get_process_context() {
  ProcessContext* context = g_process_context;
  return context ? context : shm_make_process_context();
}

unsigned char* process_context_frame(ProcessContext* context, int level);
unsigned char* process_context_local_area(ProcessContext* context);

}  // namespace kovra
