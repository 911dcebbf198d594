// Day and month names of the user's locale (LC_TIME from the environment).
#pragma once

#include <string>

namespace kovra {

struct LocaleNames {
  std::string days[7];          // Sunday first
  std::string short_days[7];
  std::string months[12];       // January first
  std::string short_months[12];
};

// Falls back to the English names when the environment names no usable locale.
LocaleNames platform_locale_names();

}  // namespace kovra
