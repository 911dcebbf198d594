// The service's note beside its state, which "kvrsvc /status" prints: the parts that its
// threads report (a daemon that makes no progress, a start-up script that failed), each
// replaced whole and written together.
#pragma once

#include <string>

namespace kovra {

enum class NotePart { progress, script };

// Replaces one part (empty: none) and writes the note when it changed.
void svc_note_set(NotePart part, const std::string& text);

}  // namespace kovra
