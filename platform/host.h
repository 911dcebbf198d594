// The machine the process runs on: its host name and its processor as uname reports them.
#pragma once

#include <string>

namespace kovra {

// The host name (gethostname), at most 127 bytes; empty when it cannot be read.
std::string platform_host_name();
// The processor architecture (uname's machine field, such as x86_64); empty when
// unknown.
std::string platform_machine();

}  // namespace kovra
