// $ZDATE, $ZDATEH, $ZTIME and $ZTIMEH over the calendar and the date texts.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// $ZDATE(h[, f[, text]]): the day number h (-672045..2980013) in format f (0..15,
// default 1); format 15 takes its format from text and its time from the seconds after
// the first comma of h ("day,seconds"), 00:00:00 when there is none.
const Value* rt_func_zdate_date(const Value* h, const Value* f, const Value* text);
// $ZDATEH(text[, f]): the day number of a date written in format f (0..14 but not 10,
// 11 or 12).
const Value* rt_func_zdate_dateh(const Value* text, const Value* f);
// $ZTIME(s[, f]): seconds 0..86400 in format f (1..4); 86400 shows as midnight.
const Value* rt_func_zdate_time(const Value* s, const Value* f);
// $ZTIMEH(text[, f]): the seconds of a time written in format f.
const Value* rt_func_zdate_timeh(const Value* text, const Value* f);

}  // namespace kovra
