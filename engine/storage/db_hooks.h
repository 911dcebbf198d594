// Calls from the shared code into parts of the system that come later (the safe point
// of the interpreter, the console's interrupt, pattern matching). Each slot has
// an honest minimal behaviour until the program that has the real one installs it;
// `hooks_unwired` names the slots still at that behaviour.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kovra {

struct Value;
struct RefRecord;

struct Hooks {
  // Obeys freeze and terminate requests. Minimal: returns, as no request can arrive.
  void (*safe_point)();
  // Ctrl-C check. Minimal: when the process interrupt flag is set, clears it and
  // raises INTERRUPT at "rt_dev_con" line 199.
  void (*check_interrupt)();
  // Fills the 1088 bytes of pattern-match character tables from the case maps.
  // Minimal: leaves them zero (no pattern matching yet).
  void (*init_pattern_tables)(unsigned char* tables, const unsigned char* upper, const unsigned char* lower);
  // Resets the naked indicator (mode 1: the first level holding a copy, 2: every
  // level). Minimal: returns, as no indicator is kept yet.
  void (*naked_reset)(int mode);
  // The database index of a namespace (a string Value, case-insensitive; null: the
  // current namespace), or -1. Minimal: -1, as there is no database table yet.
  int (*namespace_index)(const Value* name);
  // Places a global reference in the namespace of its database (the %SYS, TEMP and
  // routine-global rules). Minimal: leaves it as it is.
  void (*map_global)(RefRecord* ref);
};

Hooks& hooks();
// Names of the slots that still hold their minimal behaviour.
std::vector<std::string> hooks_unwired();

// Set on Ctrl-C (by the console and telnet devices), cleared by the interrupt check.
std::atomic<bool>& interrupt_flag();

// What every poll loop runs between two attempts: the safe point, then the Ctrl-C check.
void hooks_wait_checks();

}  // namespace kovra
