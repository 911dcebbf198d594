// M-text helpers of a global browser: viewers that show M values and lists as M
// expressions or one-line captions, sub-texts, and the mask matching of references.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// The text as an M string expression: quoted runs of printable bytes (quotes doubled),
// $C(...) groups for bytes below 32, joined by "_"; the empty text gives "".
std::string ViewAsText(std::string_view text);

// A list (first byte 32 or below, at least one element) as $LB(...) of its elements,
// each shown by ViewAsList; any other text as ViewAsText.
std::string ViewAsList(std::string_view text);

// A one-line caption: bytes below 32 become 127; when limited, at most `max_len` bytes
// remain (the browser's MaxLen setting, 200 at start) and "..." marks a cut.
std::string ViewAsCaption(std::string_view text, bool limited, int32_t max_len);

// `count` bytes from position `from` (counted from 1), as far as the text reaches.
std::string DCopy(std::string_view text, int32_t from, int32_t count);

// Masks in references: "*" and "?" outside double-quoted runs.
bool HasMask(std::string_view reference);
// Each "*" outside quotes becomes the byte 1 and each "?" the byte 2.
std::string PrepareMask(std::string_view reference);
// Byte 2 matches one character, byte 1 any run of characters, any other byte itself.
bool MatchMask(std::string_view text, std::string_view mask);

}  // namespace kovra
