/*
 * Joins the non-empty parts with a space and hands the result on only when it differs from the
 * last text written.
 */
#include "service/svc_note.h"

#include <mutex>

#include "platform/service_control.h"
#include "service/svc_guard.h"

namespace kovra {

namespace {

struct Note {
  std::mutex mutex;
  std::string parts[2];
  std::string written;
};

Note& note() {
  static Note n;
  return n;
}

}  // namespace

void svc_note_set(NotePart part, const std::string& text) {
  Note& n = note();
  // Held during the write too, so concurrent callers cannot leave an older text behind.
  const std::lock_guard<std::mutex> hold(n.mutex);
  n.parts[int(part)] = text;
  std::string whole;
  for (const std::string& p : n.parts)
    if (!p.empty()) whole += (whole.empty() ? "" : " ") + p;
  if (whole == n.written) return;
  platform_service_note(svc_run_folder(), whole);
  n.written = whole;
}

}  // namespace kovra
