// The build's start-up script of the client protocol's server end (kovrasrv.x), with its
// listener on a port of the test's choice written into it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_installation.h"

namespace kovra::test {

// The script at `path` with `port` in place of the setting ListenPort; empty when its last
// line is not the listener on that setting.
inline std::string server_script_on(const std::string& path, uint16_t port) {
  std::string script = read_file(path);
  const std::string listen = "D LISTEN^%KVRSRV($V(\"PROC\",17))\n";
  if (!script.ends_with(listen)) return "";
  script.replace(script.size() - listen.size(), listen.size(), "D LISTEN^%KVRSRV(" + std::to_string(port) + ")\n");
  return script;
}

}  // namespace kovra::test
