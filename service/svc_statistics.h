// The service's statistics thread: once a second it moves what every process has
// counted in the StatisticsBlock into the per-second values.
#pragma once

namespace kovra {

// Starts the thread on the StatisticsBlock this process has open (call after the
// instance's objects exist). Nothing when it runs already.
void svc_statistics_start();

// Ends the thread and sets every per-second value to 0 (the thread does this too when it
// sees svc_stop_signal()). Must run before the block is unmapped.
void svc_statistics_stop();

}  // namespace kovra
