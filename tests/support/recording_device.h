// A device for interpreter tests: it records every operation that reaches it and keeps
// $X and $Y the usual M way, so a test can assert exactly what M code wrote. Its record
// is taken from the device table (made with 16 records when there is none yet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/devices/rt_dev.h"

namespace kovra::test {

struct RecordingDevice {
  explicit RecordingDevice(const char* name = "REC");
  // Frees its record: it stops being the principal or current device.
  ~RecordingDevice();
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  // The principal device, and so the current one.
  void make_principal();

  // The operations in arrival order, written like WRITE arguments and joined by ",":
  // a string in quotes (inner quotes doubled), ! new line, # form feed, ?n tab to
  // column n, *n character n; SET $X, $Y and $KEY as $X=n, $Y=n, $KEY="text".
  // WRITE 3,! arrives as "3",!
  std::string transcript() const;

  DeviceRecord& record;              // every slot but the reads and close filled; a test may change them
  std::vector<std::string> items;    // of the transcript
  std::string output;                // as a screen shows it: text, "\n", the spaces of a tab, "\f", the character
  // $X: a write adds its length, a tab moves on to its column, a new line or form feed
  // sets 0. $Y: a new line adds 1, a form feed sets 0. WRITE *n moves neither.
  int64_t x = 0;
  int64_t y = 0;
  std::string key;                   // $KEY
  int32_t za = 0;                    // $ZA, $ZB, $ZEOF as the test sets them
  std::string zb;
  int zeof = 0;
  int echo_on_calls = 0;
};

}  // namespace kovra::test
