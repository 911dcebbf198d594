#include "engine/program/kovra_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_con.h"
#include "engine/devices/rt_dev_null.h"
#include "engine/devices/rt_dev_std.h"
#include "engine/devices/rt_dev_tcp.h"
#include "engine/devices/rt_dev_tnt.h"
#include "engine/program/kovra_main_args.h"
#include "engine/program/kovra_main_maint.h"
#include "engine/program/kovra_main_steps.h"
#include "engine/runtime/interp/kvr_f_svn.h"
#include "engine/runtime/session/kvr_exit.h"
#include "engine/runtime/session/kvr_job_session.h"
#include "engine/runtime/interp/kvr_routine_cache_store.h"
#include "engine/runtime/session/kvr_session.h"
#include "engine/core/rt_error.h"
#include "engine/runtime/process/rt_event_pipe.h"
#include "engine/runtime/process/rt_hangup_watch.h"
#include "engine/runtime/interp/rt_frame.h"
#include "engine/runtime/process/rt_job.h"
#include "engine/storage/shared/db_job.h"
#include "engine/runtime/vars/rt_naked.h"
#include "engine/runtime/process/rt_proc.h"
#include "engine/runtime/vars/rt_namespace.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/files/db_config_local.h"
#include "engine/storage/shared/db_dynmem.h"
#include "engine/storage/shared/db_event.h"
#include "engine/core/db_exception.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_instance_create.h"
#include "engine/storage/shared/db_job_table.h"
#include "engine/storage/journal/db_journal.h"
#include "engine/storage/shared/db_lock_table.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_mutex.h"
#include "engine/storage/shared/db_process_context.h"
#include "engine/storage/shared/db_process_context_release.h"
#include "engine/storage/routines/db_rou_cache.h"
#include "engine/storage/shared/db_server_block.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_stat.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/std_handles.h"
#include "platform/terminal.h"
#include "platform/unix_socket.h"
#include "engine/runtime/session/rt_install_upcalls.h"

namespace kovra {

namespace {

constexpr int64_t kNotUpWaitMs = 2000;

int not_up(const std::string& instance) {
  std::printf("\r\nKovra server for %s is not up. Start service and try again.\r\n", instance.c_str());
  std::fflush(stdout);
  platform_sleep_ms(kNotUpWaitMs);
  return kExitNotUp;
}

// Why the run ends or failed, on standard error: a line of its own.
void tell(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// A start-up line of the log: "<time stamp>: " and the text.
void log_line(const std::string& text) {
  try {
    log_write_line("%s", text.c_str());
  } catch (const std::exception&) {
    // the log reported on standard error itself
  }
}

// -init and -rollback prepare an instance that no session uses yet; sessions wait for
// the instance to be running. False: the run must not go on.
bool phase_allows(const KovraArgs& args, const std::string& instance, int& code) {
  const StartPhase phase = db_instance_start_phase();
  if (args.maintenance == mr_init || args.maintenance == mr_rollback) {
    if (phase == start_phase_starting) return true;
    log_line(std::string(args.maintenance == mr_init ? "-init" : "-rollback") + " refused: the instance is not starting.");
    code = kExitFailed;
    return false;
  }
  if (args.maintenance == mr_clear || phase == start_phase_running) return true;
  if (phase == start_phase_stopping) {
    // Ends at once: the stop returns only once no process of the instance is left.
    std::printf("\r\nKovra server for %s is stopping.\r\n", instance.c_str());
    std::fflush(stdout);
    code = kExitNotUp;
    return false;
  }
  code = not_up(instance);
  return false;
}

// The liveness lock from now to the end of the process, so that -clear refuses us.
std::string hold_liveness(const std::string& instance) {
  std::string folder, error;
  if (!platform_run_folder(instance, folder, error)) throw exception("run folder: " + error);
  if (!platform_liveness_hold(folder)) throw exception("the liveness lock cannot be taken in " + folder);
  return folder;
}

// The start-up after the phase check: registration, the shared objects, the maintenance
// work or the JobEntry. False when a maintenance run did not finish.
bool start_up(const KovraArgs& args, const std::string& instance, ExitRun& exit) {
  const bool maintenance = args.maintenance != mr_none;
  exit.run_folder = hold_liveness(instance);
  // The stop marks its phase before it looks for live processes: a session that took its
  // liveness lock before the mark is found by that look, one that takes it later sees the
  // mark here.
  if (!maintenance && db_instance_start_phase() != start_phase_running) throw exception("the instance is stopping");
  // The service answers the registration while the shared objects are opened.
  const bool registered = !maintenance && rt_event_pipe_register(exit.pid);
  rt_var_stack_reset();
  mutex_table_open();
  rt_error_state().ztrap.clear();
  ServerBlock* block = shm_get_server_block();
  shm_get_process_context();
  rt_naked_reset(2);
  if (!maintenance) {
    rt_proc_install_signal_handlers();
    rt_proc_open_listener();
    exit.listener = true;
  }
  stat_block_open();
  rt_dev_init_table(block->device_table_size, block->device_name_size);
  exit.devices = true;
  dynmem_local_area_open();
  db_config_open();
  rt_event_table_open(db_config_database_count());
  db_buf_pool_open();
  db_config_file_table();
  db_journal_buffer_open();
  rt_lock_table_open();
  db_rou_cache_open();
  kvr_routine_store_install(&kvr_routine_cache_store());
  ErrorState& errors = rt_error_state();
  errors.ecode.clear();
  errors.zerror.clear();
  errors.place.clear();
  rt_job_table_open();
  db_gds_cache_open();
  if (registered) exit.guarded = rt_event_pipe_answer() != 0;
  // One thread acts on control events and watches the service's connection: a session
  // whose service has died ends as if the service had stopped it.
  if (!maintenance)
    rt_proc_start_listener(exit.guarded ? rt_event_pipe_watch(rt_proc_terminate_self) : ListenerWatch{});
  switch (args.maintenance) {
    case mr_clear:
      return kovra_clear_process(exit.run_folder, args.clear_pid);
    case mr_init:
      return kovra_init_run();
    case mr_rollback:
      return kovra_rollback_run();
    case mr_none:
      break;
  }
  exit.own_job_entry = rt_job_register(exit.pid) != 0;
  if (args.parent != 0) rt_job_set_parent(args.parent);
  return true;
}

// The principal device, principal and current. A terminal gets the console;
// otherwise the standard handles, and without a standard output the |NULL| device.
SessionSetup open_principal(const KovraArgs& args, ExitRun& exit) {
  SessionSetup setup;
  setup.halt_after_x = args.halt_after_x;
  setup.x_texts = args.x_texts;
  if (args.std_mode || !platform_stdio_is_terminal()) {
    setup.quiet = true;
    if (!args.std_mode) setup.halt_after_x = true;
  } else {
    setup.login_key = "CON";
    const ServerBlock* block = shm_get_server_block();
    rt_dev_con_open_principal(uint32_t(block->read_line_recall_count), uint32_t(block->read_line_recall_buffer),
                              {block->con_mnemonic, strnlen(block->con_mnemonic, sizeof block->con_mnemonic)});
    exit.principal = true;
    rt_func_stack_set_start_mode(sm_console);
    return setup;
  }
  int32_t mode = pk_std;
  if (rt_dev_std_open_principal() == nullptr) {
    mode = pk_null_fallback;
    rt_dev_null_open_principal();
  }
  exit.principal = true;
  rt_func_stack_set_start_mode(mode);
  return setup;
}

// -tnt: the telnet device on the inherited socket; the session shows the prompt and
// runs the TNT login line. A socket that is not open leaves the |NULL| stand-in.
SessionSetup open_telnet(int32_t socket, ExitRun& exit) {
  SessionSetup setup;
  setup.login_key = "TNT";
  const ServerBlock* block = shm_get_server_block();
  TelnetSetup telnet;
  telnet.recall_count = uint32_t(block->read_line_recall_count);
  telnet.recall_size = uint32_t(block->read_line_recall_buffer);
  telnet.mnemonic_space = {block->tnt_mnemonic, strnlen(block->tnt_mnemonic, sizeof block->tnt_mnemonic)};
  exit.principal = true;  // the exit path closes the socket, also when the negotiation failed
  int32_t mode = pk_telnet;
  if (rt_dev_tnt_open_principal(socket, telnet) == nullptr) {
    mode = pk_null_fallback;
    rt_dev_null_open_principal();
  }
  rt_func_stack_set_start_mode(mode);
  return setup;
}

// A telnet client that got no job entry is told so before the connection closes.
void process_limit_exceeded() {
  constexpr int64_t kShowMs = 4000;
  rt_dev_write_newline();
  const StackMark top = rt_var_stack_mark();
  rt_dev_write_string(rt_var_push_cstr("Kovra process limit exceeded."));
  rt_var_stack_restore(top);
  rt_dev_write_newline();
  platform_sleep_ms(kShowMs);
}

// False, told on standard error, when no database has the name: no line runs then.
bool switch_namespace(const std::string& name) {
  if (db_config_find_database(name.c_str()) == nullptr) {
    tell("Namespace " + name + " does not exist.");
    return false;
  }
  const StackMark top = rt_var_stack_mark();
  rt_namespace_switch(rt_var_push_bytes(name.size(), name.data()));
  rt_var_stack_restore(top);
  return true;
}

// The connection a spare JOB child is handed on its channel, moved to the channel's
// descriptor number; -1 when none came.
int spare_connection(int channel) {
  const int fd = platform_descriptor_recv(channel);
  if (fd < 0 || !platform_descriptor_move(fd, channel)) return -1;
  return channel;
}

// A JOB child: the stream on standard input and the answer on standard error, then,
// with a JobEntry, its entry reference on the |NULL| principal (or, with -jobsocket, on
// the TCP connection; with -jobspare, on the connection its channel brings after the
// stream) in the namespace of -nspace. A spare without a JobEntry ends at once: the JOB
// that finds it ended starts a child of its own. False when the stream could not be
// read or the job failed.
bool job_session(const KovraArgs& args, ExitRun& exit) {
  if (args.job_spare_given && !exit.own_job_entry) return true;
  std::string entry;
  if (!rt_job_child_start(exit.own_job_entry, entry)) return false;
  if (!exit.own_job_entry) return true;
  if (args.job_socket_given || args.job_spare_given) {
    const int socket = args.job_spare_given ? spare_connection(args.job_spare) : args.job_socket;
    // A descriptor that is no TCP connection leaves the child without a principal.
    if (rt_dev_tcp_open_principal(socket) == nullptr) return false;
    // A client that hangs up in the middle of a request ends the job all the same.
    rt_hangup_watch_start(socket);
    rt_func_stack_set_start_mode(pk_job_socket);
  } else {
    rt_dev_null_open_principal();
    rt_func_stack_set_start_mode(pk_job);
  }
  exit.principal = true;
  if (args.nspace_given && !switch_namespace(args.nspace)) return false;
  kvr_job_session_run(entry);
  return true;
}

// The principal device, the namespace switch and the session. False when the session
// could not run or failed (see kvr_session_run).
bool session(const KovraArgs& args, ExitRun& exit) {
  if (args.job_socket_given || args.job) return job_session(args, exit);
  const SessionSetup setup = args.tnt_given ? open_telnet(args.tnt_socket, exit) : open_principal(args, exit);
  if (args.nspace_given && !switch_namespace(args.nspace)) return false;
  if (!exit.own_job_entry) {
    if (args.tnt_given) {
      process_limit_exceeded();
      return true;
    }
    tell("Kovra process limit exceeded.");
    return false;
  }
  return kvr_session_run(setup);
}

int usage(const KovraArgs& args) {
  for (const std::string& error : args.errors) tell(error + ".");
  std::fputs(kovra_usage_text().c_str(), stderr);
  return kExitFailed;
}

int run(int argc, char** argv) {
  platform_std_reserve();
  platform_heap_one_arena();  // the listener thread only waits
  const KovraArgs args = kovra_read_args(argc, argv);
  if (!args.errors.empty()) return usage(args);
  std::string instance;
  try {
    instance = util_instance_name();
  } catch (const std::exception&) {
    tell("Failed to determine Kovra instance name from " + platform_install_folder() + "kovra.ini.");
    return kExitFailed;
  }
  try {
    if (!shm_attach_server_block()) return not_up(instance);
  } catch (const exception& e) {
    tell(e.what());  // another installation's or another user's instance
    return kExitFailed;
  }
  int code = kExitOk;
  if (!phase_allows(args, instance, code)) {
    shm_server_block_close();
    return code;
  }
  log_report_unwritable(settings_log_path());
  ExitRun exit;
  exit.pid = platform_process_id();
  bool complete = true;
  try {
    complete = start_up(args, instance, exit);
  } catch (const exception& e) {
    const std::string text = std::string("Kovra process initialization failed: ") + e.what();
    log_line(text);
    tell(text);
    exit.failed = true;
  } catch (const std::exception&) {
    log_line("Kovra process initialization failed.");
    tell("Kovra process initialization failed.");
    exit.failed = true;
  }
  if (args.maintenance == mr_none && !exit.failed) {
    // An error or a process failure ends the session here, told on standard error; a
    // termination and HALT end it as asked.
    try {
      complete = session(args, exit);
    } catch (const mexception& e) {
      tell(std::string("Kovra session ended by an error: ") + e.what());
      complete = false;
    } catch (const exception& e) {
      tell(std::string("Kovra session ended by a failure: ") + e.what());
      complete = false;
    } catch (const Termination&) {
    } catch (const std::exception&) {
      tell("Kovra session ended by an unexpected failure.");
      complete = false;
    }
  }
  exit.debug_detach = kovra_maintenance_steps().debug_detach;
  // The process ends with the exit path.
  platform_shm_keep_views_until_exit();
  shm_process_context_keep_until_exit();
  code = kvr_exit_path(exit);
  return complete ? code : kExitFailed;
}

}  // namespace

int kovra_main(int argc, char** argv) {
  rt_install_upcalls();
  try {
    return run(argc, argv);
  } catch (...) {
    return -1;
  }
}

}  // namespace kovra
