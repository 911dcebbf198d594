// The tray controller's view of the real service and clock: the instance's run folder
// through platform/service_control, run items started with posix_spawnp.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/admin/ti_controller.h"

namespace kovra {

inline constexpr int64_t kTiStartBoundMs = 60000;

// The program the service control starts: kvrsvc of the installation folder.
std::string ti_service_program(const std::string& install_folder);

class TiPlatformService : public TiServiceControl {
 public:
  TiPlatformService(std::string instance, std::string install_folder);
  bool running(std::string& error) override;
  bool start(std::string& error) override;
  bool request_stop(std::string& error) override;
  // In a new session with its standard handles on /dev/null; reaped at a later call.
  void run(const std::string& command) override;

 private:
  bool run_folder(std::string& folder, std::string& error) const;
  void reap_children();

  std::string instance_;
  std::string install_folder_;
  std::mutex children_mutex_;
  std::vector<pid_t> children_;
};

class TiSystemClock : public TiClock {
 public:
  int64_t now_ms() override;
  void sleep_ms(int64_t ms) override;
};

}  // namespace kovra
