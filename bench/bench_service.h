// A private installation served by the real service, for benchmarks that run the real
// programs: a temporary KOVRA_HOME with links to the build's kvrsvc, kovra and daemons,
// the default kovra.ini and kovradb.ini (what a user gets: default sizes, journal on)
// under an instance name with the bench prefix, and a short KOVRA_RUN_DIR inside it.
// This process's environment points at it, so every program started from here finds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kovra::bench {

inline constexpr char kBenchInstancePrefix[] = "kbench";

struct BenchService {
  std::string home;  // ends with "/"
  std::string instance;
  std::string run_dir;
};

// What an installation is made of, when not the build's programs and default settings.
struct BenchServiceOptions {
  // A folder with kvrsvc, kovra, kovrajd, kovrawd, kovraed, kovra.ini and kovradb.ini
  // (another build's); empty: the build's.
  std::string programs_folder;
  bool user_journal = true;  // false: Journal=0 for the USER database
  std::string tag;           // letters and digits after the instance name, so that one
                             // process can run several installations at once
};

// Makes the installation; throws std::runtime_error when it cannot (what was made by
// then is named in `service`, for bench_service_remove). Points this process's
// environment at it.
void bench_service_make(BenchService& service, const BenchServiceOptions& options = {});

// Points this process's environment (KOVRA_HOME, KOVRA_RUN_DIR) at the installation, so
// that the programs started from here next find it.
void bench_service_enter(const BenchService& service);

// The instance serves the client protocol on `port`: the start-up script at `script_path`
// (the build's kovrasrv.x) listening there through ListenPort, and the setting that runs it;
// `allowed_users` (AllowedUsers) may connect beside the instance's owner. Throws
// std::runtime_error when the script or the settings are not the build's.
void bench_service_serve_on(const BenchService& service, const std::string& script_path, uint16_t port,
                            const std::string& allowed_users = "");

// `kvrsvc /start` (or `/stop`) to its end, at most `limit_ms`; false with the reason
// (what kvrsvc printed, the end of the log) in `failure`.
bool bench_service_start(const BenchService& service, int64_t limit_ms, std::string& failure);
bool bench_service_stop(const BenchService& service, int64_t limit_ms, std::string& failure);

// Every process running from the installation: the service, its daemons and engines.
std::vector<pid_t> bench_service_processes(const BenchService& service);

// Ends whatever of the installation still runs (SIGKILL, the service first) and removes
// its shared objects and its folder; nothing for an installation never made.
void bench_service_remove(const BenchService& service);

// One benchmark's life of the installation: made (then `prepare`, which may throw
// std::runtime_error), started, measured by `measure` (its result is the exit code),
// stopped and removed whatever happened; a failure on the way is printed after `name` and
// gives 1. The start and stop are bounded by what only a hang comes near.
int bench_service_run(const std::string& name, const std::function<void(const BenchService&)>& prepare,
                      const std::function<int(const BenchService&)>& measure);

}  // namespace kovra::bench
