/*
 * Reads the names through a locale object of its own, so the process-wide locale stays as it is
 * for other code and threads.
 */
#include "platform/locale_names.h"

#include <langinfo.h>
#include <locale.h>

namespace kovra {

LocaleNames platform_locale_names() {
  locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  // newlocale gives 0 when the environment names a locale that is not installed; "C" is always
  // present.
  if (user == static_cast<locale_t>(0)) user = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  LocaleNames names;
  const nl_item days[] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  const nl_item short_days[] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  const nl_item months[] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6, MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  const nl_item short_months[] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                  ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  for (int i = 0; i < 7; ++i) {
    // The assignment copies the text, as the returned pointer may not outlive freelocale below.
    names.days[i] = nl_langinfo_l(days[i], user);
    names.short_days[i] = nl_langinfo_l(short_days[i], user);
  }
  for (int i = 0; i < 12; ++i) {
    names.months[i] = nl_langinfo_l(months[i], user);
    names.short_months[i] = nl_langinfo_l(short_months[i], user);
  }
  freelocale(user);
  return names;
}

}  // namespace kovra
