// Quoting texts for M code: any text inside an M string literal, and the subscripts of a
// reference typed by a user.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The text with every double quote doubled; no quotes are added around it.
std::string DoubleQuotas(std::string_view text);

// A reference with its quoted subscripts made valid: a double quote outside a quoted run
// opens one; inside a run, a double quote followed by ")" or "," closes it and any other
// is doubled.
std::string QuoteSubscripts(std::string_view reference);

}  // namespace kovra
