// The command groups of the test probe. Each returns kProbeUnknownCommand for a
// command it does not know, else the probe's exit code.
#pragma once

namespace kovra {

inline constexpr int kProbeUnknownCommand = -1000;
using ProbeCommand = int (*)(int argc, char** argv);

int probe_foundation_command(int argc, char** argv);
int probe_dynmem_command(int argc, char** argv);
int probe_server_block_command(int argc, char** argv);
int probe_sync_command(int argc, char** argv);
int probe_storage_command(int argc, char** argv);
int probe_journal_command(int argc, char** argv);
int probe_globals_command(int argc, char** argv);
int probe_proc_command(int argc, char** argv);
int probe_event_pipe_command(int argc, char** argv);

inline constexpr ProbeCommand kProbeCommands[] = {
    probe_foundation_command,
    probe_dynmem_command,
    probe_server_block_command,
    probe_sync_command,
    probe_storage_command,
    probe_journal_command,
    probe_globals_command,
    probe_proc_command,
    probe_event_pipe_command,
};

}  // namespace kovra
