// Lines of the service's log: the time stamp, ": ", the text, CR LF.
#pragma once

namespace kovra {

// Formats the text with printf rules (internal formats only) and logs it with the time
// stamp in front. Never throws: the log reports its own failures on standard error, and
// a thread of the service must outlive them.
void svc_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kovra
