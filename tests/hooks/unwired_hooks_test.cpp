#include <gtest/gtest.h>

#include <cstring>

#include "engine/storage/db_exception.h"
#include "engine/storage/db_hooks.h"
#include "engine/storage/db_settings.h"

namespace kovra {
namespace {

// The calls into parts of the system that are not built yet. Each issue that builds
// one installs it and takes its name off this list.
TEST(UnwiredHooks, ListIsExactlyWhatIsStillMissing) {
  const std::vector<std::string> expected = {
      "safe_point",       // freeze and terminate requests of the control-event listener
      "check_interrupt",  // the console's Ctrl-C
      "raise_interrupt",  // INTERRUPT as an M error with $ECODE and $ZERROR
      "server_block",     // settings read from the ServerBlock
  };
  EXPECT_EQ(hooks_unwired(), expected);
}

TEST(UnwiredHooks, MinimalBehavioursAreHonest) {
  interrupt_flag() = false;
  EXPECT_NO_THROW(hooks_wait_checks()) << "no request and no Ctrl-C: the wait goes on";

  interrupt_flag() = true;
  try {
    hooks_wait_checks();
    ADD_FAILURE() << "a pending Ctrl-C was not raised";
  } catch (const mexception& e) {
    EXPECT_EQ(e.kind, kErrorKindInterrupt);
    EXPECT_STREQ(e.module, "rt_dev_con");
    EXPECT_EQ(e.line, 199);
  }
  EXPECT_FALSE(interrupt_flag());

  EXPECT_EQ(hooks().server_block(), nullptr);
  EXPECT_EQ(settings_log_path(), settings_local().log_path);
  EXPECT_EQ(settings_spin_timeout(), 2);
  EXPECT_EQ(settings_log_file_chunk(), 100000u);
}

TEST(UnwiredHooks, SettingsComeFromTheServerBlockOnceOneIsThere) {
  static unsigned char block[79400];
  const char path[] = "/srv/kovra/other.log";
  std::memcpy(block + 312, path, sizeof path);
  const uint32_t chunk = 5000;
  std::memcpy(block + 824, &chunk, 4);
  const int32_t spin = 7;
  std::memcpy(block + 79380, &spin, 4);
  std::memcpy(block + 3812 + 10 * 3, "Mi", 3);
  std::memcpy(block + 4362 + 10 * 4, "Mai", 4);

  Hooks saved = hooks();
  hooks().server_block = [] { return block; };
  EXPECT_EQ(settings_log_path(), path);
  EXPECT_EQ(settings_log_file_chunk(), 5000u);
  EXPECT_EQ(settings_spin_timeout(), 7);
  EXPECT_STREQ(settings_short_day_name(3), "Mi");
  EXPECT_STREQ(settings_short_month_name(4), "Mai");
  settings_set_log_path("/var/log/k.log");
  EXPECT_STREQ(reinterpret_cast<const char*>(block + 312), "/var/log/k.log");
  EXPECT_EQ(hooks_unwired().size(), 3u);
  hooks() = saved;
}

}  // namespace
}  // namespace kovra
