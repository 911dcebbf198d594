/*
 * Checks the list of recalled lines on its own, without the editor. Each case starts a new list
 * with its own slot count and slot size, then plays a script of lines read and Up or Down steps
 * against it. The position moves with the recall steps and is reset by a read, so the order of
 * steps in a script matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices/rt_dev_recall.h"

namespace kovra {
namespace {

// One step of a recall script: a line read ("+text"), Up ("^") or Down ("v"), and what
// the step shows (lines read show nothing).
struct Step {
  std::string action;
  std::string shown;
};

struct RecallCase {
  const char* name;
  uint32_t count;
  uint32_t slot_size;
  std::vector<Step> steps;
};

// With two slots, reading A, B and C drops A, so Up gives C, then B, then wraps to C. After C, B,
// C and one Up, Down shows the empty line, and the next Up goes on to B instead of repeating C.
TEST(LineRecall, ScriptsOfReadsAndRecallSteps) {
  const RecallCase cases[] = {
      {"up walks back and wraps", 10, 80, {{"+A", ""}, {"+B", ""}, {"+C", ""}, {"^", "C"}, {"^", "B"}, {"^", "A"}, {"^", "C"}}},
      {"down after the first up is empty, then up goes on", 10, 80,
       {{"+A", ""}, {"+B", ""}, {"+C", ""}, {"^", "C"}, {"v", ""}, {"^", "B"}, {"v", "C"}, {"v", ""}}},
      {"a duplicate moves to the front", 10, 80, {{"+A", ""}, {"+B", ""}, {"+A", ""}, {"^", "A"}, {"^", "B"}, {"^", "A"}}},
      {"the newest again changes nothing", 10, 80, {{"+A", ""}, {"+B", ""}, {"+B", ""}, {"^", "B"}, {"^", "A"}}},
      {"one slot keeps the last line", 1, 80, {{"+A", ""}, {"+B", ""}, {"^", "B"}, {"^", "B"}}},
      {"the oldest is dropped when full", 2, 80, {{"+A", ""}, {"+B", ""}, {"+C", ""}, {"^", "C"}, {"^", "B"}, {"^", "C"}}},
      {"an empty list gives the empty line", 10, 80, {{"^", ""}, {"v", ""}}},
      {"a read resets the position", 10, 80, {{"+A", ""}, {"+B", ""}, {"^", "B"}, {"^", "A"}, {"+C", ""}, {"^", "C"}}},
      {"lines are cut to the slot size", 10, 4, {{"+abcdefgh", ""}, {"+xy", ""}, {"+abcdZZZ", ""}, {"^", "abcd"}, {"^", "xy"}, {"^", "abcd"}}},
  };
  for (const RecallCase& c : cases) {
    LineRecall list;
    rt_recall_init(c.count, c.slot_size, list);
    std::string trace;
    for (const Step& step : c.steps) {
      if (step.action[0] == '+') {
        rt_recall_add(list, std::string_view(step.action).substr(1));
        continue;
      }
      // Up maps to next and Down to prev; an action that is neither "+" nor "^" counts as Down.
      const std::string shown = step.action == "^" ? rt_recall_next(list) : rt_recall_prev(list);
      EXPECT_EQ(shown, step.shown) << c.name << " at step " << trace << step.action;
      // Reads skip this, so a failure message lists the recall steps alone.
      trace += step.action + " ";
    }
    EXPECT_LE(list.used, c.count) << c.name;
  }
}

}  // namespace
}  // namespace kovra
