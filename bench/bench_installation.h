// A benchmark's private installation: made (its kovra.ini written when the caller gives
// lines for it), the benchmark run, an M error or other failure printed, and removed
// again whatever happened.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "engine/core/rt_error.h"
#include "tests/support/test_installation.h"

namespace kovra {

// kovra.ini lines that give the benchmark's process its local-variable area.
inline constexpr const char kBenchLocalArea[] = "[Process]\nStorage=64\n";

// Runs `body` in the installation, whose kovra.ini is the [Server] section's InstallName
// followed by `ini_lines` (null: the installation's own kovra.ini). Returns body's result,
// or 1 when it failed.
inline int bench_in_installation(const char* ini_lines, const std::function<int()>& body) {
  const test::TestInstallation& home = test::test_installation();
  if (ini_lines != nullptr)
    test::write_home_file("kovra.ini", "[Server]\nInstallName=" + home.instance + "\n" + ini_lines);
  int rc = 1;
  try {
    rc = body();
  } catch (const mexception&) {
    std::fprintf(stderr, "M error: %s\n", rt_error_state().zerror.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  test::test_installation_remove();
  return rc;
}

}  // namespace kovra
