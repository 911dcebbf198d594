// The process's environment variables as the C run time keeps them.
#pragma once

#include <cstddef>
#include <string>

namespace kovra {

// The number of entries of the environment block.
std::size_t platform_env_count();
// Entry n (from 0) in its name=value form, in the block's order; null when out of range.
const char* platform_env_entry(std::size_t n);
// The value of the named variable; null when it is not set.
const char* platform_env_get(const std::string& name);

// Whether a window program has a display named: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM set and not empty. Without one Qt aborts the program.
bool platform_display_named();

}  // namespace kovra
