// ZZDUMP: the value in lines of 16 bytes, each line numbered, in hex and as characters.
#include <cstdio>
#include <string>

#include "engine/devices/rt_dev.h"

namespace kovra {

namespace {

constexpr std::size_t kBytesPerLine = 16;

// `number` counts lines, not bytes: the line for bytes 16 to 31 starts with "0001: ".
std::string dump_line(std::size_t number, std::string_view bytes) {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%04zX: ", number);
  std::string line = cell;
  for (const unsigned char b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    line += cell;
  }
  // Lines up the character column: 5 bytes get 33 blanks. More than 16 bytes would make the
  // unsigned count wrap.
  line.append(3 * (kBytesPerLine - bytes.size()), ' ');
  line.append(7, ' ');
  for (const unsigned char b : bytes) line += b < 32 ? '.' : char(b);
  return line;
}

}  // namespace

void rt_dev_hex_dump(const Value* v) {
  const StringStackMark mark;
  const std::string_view text = rt_var_string_view(rt_var_string_of(v));
  // Tested before the current line is finished, so an empty value writes nothing at all.
  if (text.empty()) return;
  rt_dev_finish_line();
  for (std::size_t at = 0; at < text.size(); at += kBytesPerLine) {
    DeviceRecord* dev = rt_dev_current();
    const std::string line = dump_line(at / kBytesPerLine, text.substr(at, kBytesPerLine));
    // A device without one of these slots just skips that step.
    if (dev->ops.write_string != nullptr) dev->ops.write_string(dev, line.data(), line.size());
    if (dev->ops.write_newline != nullptr) dev->ops.write_newline(dev);
  }
}

}  // namespace kovra
