#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices/rt_dev_con_out.h"

namespace kovra {
namespace {

TEST(ConsoleOutput, TheCursorModelFollowsTextControlsAndSequences) {
  const struct {
    std::vector<std::string> writes;  // one WRITE each, starting at 0,0
    int x;
    int y;
  } cases[] = {
      {{"abc"}, 3, 0},
      {{"ab\r\n"}, 0, 1},
      {{"abc\b\b"}, 1, 0},
      {{"\b"}, 0, 0},
      {{"a\t"}, 8, 0},
      {{"\x1b[10C"}, 10, 0},
      {{"\x1b[1", "0C"}, 10, 0},  // a sequence split over two writes
      {{"\x1b[31;1mab"}, 2, 0},  // colours move nothing
      {{"\x1b[5;12H"}, 11, 4},
      {{"\x1b[5;12f\x1b[2A\x1b[3D"}, 8, 2},
      {{"\x1b[H"}, 0, 0},
      {{"xy\x1b[s\x1b[9;9H\x1b[u"}, 2, 0},
      {{"\x1b[90C"}, 0, 0},  // beyond COLUMNS: nothing
      {{"\x1b[3B\x1b[30B"}, 0, 3},
      {{std::string(80, 'a')}, 0, 1},  // a full line wraps
      {{std::string(30, '\n')}, 0, 24},  // a new line on the last row scrolls
      {{"ab\x1b[2J"}, 2, 0},
      {{"\x1b", std::string(130, '1'), "C"}, 4, 0},  // from the 128th byte on: text
  };
  for (const auto& c : cases) {
    ConOutput out;
    for (const std::string& w : c.writes) rt_con_out_track(out, w);
    EXPECT_EQ(out.x, c.x) << testing::PrintToString(c.writes);
    EXPECT_EQ(out.y, c.y) << testing::PrintToString(c.writes);
  }
}

TEST(ConsoleOutput, ColumnsAndLinesSetTheWrap) {
  ConOutput out;
  out.columns = 40;
  out.lines = 3;
  rt_con_out_track(out, std::string(45, 'a'));
  rt_con_out_track(out, "\n\n\n");
  EXPECT_EQ(out.x, 5);
  EXPECT_EQ(out.y, 2);
}

}  // namespace
}  // namespace kovra
