// A byte string rendered as an M string literal: quoted runs of printable bytes and
// $C groups of control codes joined by "_".
#pragma once

#include "client/binstring.h"

namespace kovra::client {

// "" for the empty string; quotes inside runs doubled; a $C group holds at most 255 codes.
binstring mtext(const binstring& value);

}  // namespace kovra::client
