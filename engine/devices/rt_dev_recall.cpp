/*
 * Keeps a fixed number of lines ordered by recency by rotating the slots, with a cursor that the
 * recall steps move and each added line resets.
 */
#include "engine/devices/rt_dev_recall.h"

#include <algorithm>

namespace kovra {

void rt_recall_init(uint32_t count, uint32_t slot_size, LineRecall& list) {
  // At least one slot must exist, as adding a line writes slot 0.
  list.count = std::max<uint32_t>(count, 1);
  list.slot_size = slot_size;
  list.used = 0;
  list.position = -1;
  list.slots.assign(list.count, std::string());
}

void rt_recall_add(LineRecall& list, std::string_view text) {
  // Cut before the search, so an overlong line still matches its stored form.
  const std::string line(text.substr(0, list.slot_size));
  const auto begin = list.slots.begin();
  const auto end = begin + list.used;
  const auto found = std::find(begin, end, line);
  list.position = -1;
  if (found != end) {
    std::rotate(begin, found, found + 1);  // the line moves to the front, the newer ones back
    return;
  }
  // With three full slots, adding d to c, b, a gives a, c, b, then d, c, b.
  std::rotate(begin, begin + (list.count - 1), list.slots.end());  // the oldest slot is reused
  list.slots[0] = line;
  list.used = std::min(list.used + 1, list.count);
}

std::string rt_recall_next(LineRecall& list) {
  if (list.used == 0) return {};
  // From -1 the first step gives 0; with three lines used, 2 wraps to 0.
  list.position = int32_t((uint32_t(list.position + 1)) % list.used);
  return list.slots[std::size_t(list.position)];
}

std::string rt_recall_prev(LineRecall& list) {
  if (list.used == 0 || list.position <= 0) return {};
  --list.position;
  return list.slots[std::size_t(list.position)];
}

}  // namespace kovra
