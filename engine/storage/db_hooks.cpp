#include "engine/storage/db_hooks.h"

#include "engine/storage/db_exception.h"

namespace kovra {

namespace {

void minimal_safe_point() {}

void minimal_check_interrupt() {
  if (interrupt_flag().exchange(false)) hooks().raise_interrupt("rt_dev_con", 199);
}

void minimal_raise_interrupt(const char* module, int line) {
  throw mexception{kErrorKindInterrupt, module, line};
}

unsigned char* minimal_server_block() { return nullptr; }

constexpr Hooks kMinimal{minimal_safe_point, minimal_check_interrupt, minimal_raise_interrupt,
                         minimal_server_block};

}  // namespace

Hooks& hooks() {
  static Hooks installed = kMinimal;
  return installed;
}

std::vector<std::string> hooks_unwired() {
  const Hooks& h = hooks();
  std::vector<std::string> names;
  if (h.safe_point == kMinimal.safe_point) names.emplace_back("safe_point");
  if (h.check_interrupt == kMinimal.check_interrupt) names.emplace_back("check_interrupt");
  if (h.raise_interrupt == kMinimal.raise_interrupt) names.emplace_back("raise_interrupt");
  if (h.server_block == kMinimal.server_block) names.emplace_back("server_block");
  return names;
}

std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void hooks_wait_checks() {
  hooks().safe_point();
  hooks().check_interrupt();
}

}  // namespace kovra
