// Probe commands around the ServerBlock: create an instance's block, or attach to it.
#include <cstdio>
#include <string>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_server_block.h"
#include "tests/probe/probe_commands.h"
#include "tests/support/engine_probes.h"

namespace kovra {

// Compares only the command word, so extra arguments are ignored; an unmatched word returns
// kProbeUnknownCommand, which lets main try the next group.
int probe_server_block_command(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "create-server-block") {
    // The instance lock is taken before the block is asked for; without it the command ends with 1
    // and prints nothing.
    if (!test::take_instance_lock()) return 1;
    const ServerBlock* block = shm_get_server_block();
    std::printf("created %s\n", block->install_name);
    return 0;
  }
  if (command == "get-server-block") {
    // Caught here so that the test can read the message and gets exit code 1; an exception leaving
    // this function would end in main's handler as 2.
    try {
      const ServerBlock* block = shm_get_server_block();
      std::printf("got %s\n", block->install_name);
      return 0;
    } catch (const exception& e) {
      std::printf("failed: %s\n", e.what());
      return 1;
    }
  }
  if (command == "attach-server-block") {
    if (!shm_attach_server_block()) {
      std::printf("not up\n");
      return 1;
    }
    const ServerBlock* block = shm_server_block_held();
    std::printf("up %s spin=%d chunk=%u\n", block->install_name, block->spin_timeout, block->log_file_chunk);
    return 0;
  }
  return kProbeUnknownCommand;
}

}  // namespace kovra
