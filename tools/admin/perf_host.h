// kovraperf: the stand-in for the system's performance host. It installs the counter
// texts, loads the library that kovrapc.ini names, collects once a second and prints the
// counters by walking the object as a host does.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// The counter texts the host shows: the object at 1000 (name) and 1001 (help), counter i
// at 1002 + 2 i and 1003 + 2 i.
inline constexpr uint32_t kPerfFirstCounter = 1000;
inline constexpr uint32_t kPerfFirstHelp = 1001;

struct PerfHostOutput {
  std::string out;
  std::string err;
};

// "/install": the library's DllRegisterServer, then First Counter, First Help and
// section Counter Texts in `folder`kovrapc.ini. "/uninstall" undoes it. Exit codes.
int perf_host_install(const std::string& folder, const std::string& library, PerfHostOutput& output);
int perf_host_uninstall(const std::string& folder, const std::string& library, PerfHostOutput& output);

// The walk of one collected buffer: "<object text> <instance>" and then one line
// "<counter text>: <value>" per counter in definition order. False (with the reason in
// `error`) when the lengths or offsets lead outside the `bytes` handed back.
bool perf_host_print(const unsigned char* data, uint32_t bytes, uint32_t objects, const std::string& folder,
                     const std::string& instance, std::string& text, std::string& error);

// Loads the library named by kovrapc.ini, calls Open, Collect `count` times (negative:
// until `stop` gives true) with `wait_one_second` between two, and Close. Each
// collection's lines are written by `emit`. The exit code.
int perf_host_run(const std::string& folder, int64_t count, bool (*wait_one_second)(),
                  void (*emit)(const std::string& text), PerfHostOutput& output);

}  // namespace kovra
