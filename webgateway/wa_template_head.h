// The "head" tag's lines: name=value lines that set the response's status, reason text,
// content type and custom header lines.
#pragma once

#include <string_view>

#include "webgateway/wa_http_response.h"

namespace kovra {

// Splits `text` into lines at CR, LF or both and each line at its first "="; a line
// without "=" or with an empty name is skipped. Names, without regard to letter case:
// StatusCode (the value's leading decimal number, 0 without one; a new code takes its
// phrase as the reason text), ReasonString, Content-Type; any other name sets the custom
// header line of that name in place or appends it, and an empty value removes it.
void ApplyHeadFields(HttpResponse& response, std::string_view text);

}  // namespace kovra
