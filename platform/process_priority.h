// The process's scheduling priority as a nice value (-20 to 19). Linux keeps nice per
// thread, so the process's value is its main thread's and a change goes to every thread.
// Only the normal time-sharing class is used: never a real-time one.
#pragma once

namespace kovra {

// The nice value of the calling thread's process (its main thread).
int platform_process_nice();
// Sets the nice value on every thread of the process. False when the system refuses
// (a lower value than now needs the right to raise priority); threads already changed
// then keep the new value, the others the old.
bool platform_process_set_nice(int nice);

}  // namespace kovra
