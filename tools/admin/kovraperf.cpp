// kovraperf [/install | /uninstall | --count N]: the performance host's stand-in.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/folders.h"
#include "platform/signals.h"
#include "tools/admin/pc_exports.h"
#include "tools/admin/perf_host.h"

namespace {

using namespace kovra;

// A stop signal within the second ends the collections.
bool wait_one_second() { return platform_stop_signal_wait(1000) == 0; }

// Flushed after every call because stdout into a pipe or a file is fully buffered: without it the
// lines of each collection would come late and in lumps.
void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: kovraperf [/install | /uninstall | --count N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = platform_module_path(reinterpret_cast<const void*>(&usage));
  // The library is looked for beside the program: the +1 keeps the slash, and for a path without
  // one npos + 1 wraps to 0, leaving the bare file name.
  const std::string library = program.substr(0, program.rfind('/') + 1) + kPcLibraryFile;
  const std::string folder = platform_install_folder();
  PerfHostOutput output;
  int code = 0;
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "/install") {
    code = perf_host_install(folder, library, output);
  } else if (argc == 2 && first == "/uninstall") {
    code = perf_host_uninstall(folder, library, output);
  } else {
    int64_t count = -1;
    if (argc == 3 && first == "--count") {
      char* end = nullptr;
      count = std::strtoll(argv[2], &end, 10);
      // `end` must reach the terminator, so "5x" is refused, as are "", "0" and "-3"; -1, for no
      // limit, can only come from leaving the option out.
      if (*argv[2] == '\0' || *end != '\0' || count < 1) return usage();
    } else if (argc != 1) {
      return usage();
    }
    platform_stop_signals_block();
    code = perf_host_run(folder, count, wait_one_second, emit, output);
  }
  std::fputs(output.out.c_str(), stdout);
  std::fputs(output.err.c_str(), stderr);
  return code;
}
