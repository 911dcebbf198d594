// What the FILE area's modules share.
#pragma once

#include <string>

namespace kovra {

// False when the text holds a NUL byte: a C call would act on the part before it.
bool rt_func_view_file_clean(const std::string& text);

}  // namespace kovra
