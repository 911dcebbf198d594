// Line recall: the lines READ returned on the console and telnet devices, newest first,
// so Up and Down can bring them back. Duplicates move to the front; lines are cut to
// the slot size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct LineRecall {
  std::vector<std::string> slots;  // slot 0 the newest; every slot holds at most slot_size bytes
  uint32_t count = 0;
  uint32_t slot_size = 0;
  uint32_t used = 0;
  int32_t position = -1;  // the slot shown last by a recall step; -1 none
};

void rt_recall_init(uint32_t count, uint32_t slot_size, LineRecall& list);
void rt_recall_add(LineRecall& list, std::string_view text);
// Up: the next older line, wrapping to the newest; "" when empty.
std::string rt_recall_next(LineRecall& list);
// Down: the next newer line, "" at the newest.
std::string rt_recall_prev(LineRecall& list);

}  // namespace kovra
