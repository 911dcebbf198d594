// The names of channel areas: what a channel name may hold and how long it may be.
#include <gtest/gtest.h>

#include <string>

#include "engine/devices/rt_dev_mem_area.h"
#include "engine/storage/shared/db_instance.h"

namespace kovra {
namespace {

TEST(MemAreaName, RefusesWhatNoObjectNameCanHold) {
  const std::string prefix = "/Kovra-" + util_instance_name() + "-MEM-";
  const std::size_t room = 255 - (prefix.size() - 1);  // the name in /dev/shm has no "/"
  const struct {
    std::string channel;
    std::string name;
  } cases[] = {
      {"c", prefix + "c"},
      {"", prefix},
      {std::string(room, 'x'), prefix + std::string(room, 'x')},
      {std::string(room + 1, 'x'), ""},
      {"a/b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_dev_mem_area_name(c.channel), c.name) << c.channel.size();
}

}  // namespace
}  // namespace kovra
