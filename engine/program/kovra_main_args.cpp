/*
 * Turns the argument list into a KovraArgs in one pass from left to right. Each argument is looked
 * up in a table of switches, given the next argument as its parameter where the table asks for
 * one, and then written into the fields it sets. Mistakes are gathered as texts in errors and do
 * not stop the pass, so one run can report several of them.
 */
#include "engine/program/kovra_main_args.h"

#include <strings.h>

#include <climits>

namespace kovra {

namespace {

enum class Switch { unknown, x, h, std_mode, job, jobsocket, jobspare, tnt, nspace, parent, clear, init, rollback, ignore };

struct SwitchName {
  const char* name;
  Switch which;
  bool takes_parameter;
};

// takes_parameter alone decides whether the reader consumes the next argument. A switch marked
// false reaches apply with an empty parameter, so one whose case reads the parameter must be
// marked true.
constexpr SwitchName kSwitches[] = {
    {"-x", Switch::x, true},           {"-h", Switch::h, false},
    {"-std", Switch::std_mode, false}, {"-job", Switch::job, false},
    {"-jobsocket", Switch::jobsocket, true}, {"-jobspare", Switch::jobspare, true},
    {"-tnt", Switch::tnt, true},
    {"-nspace", Switch::nspace, true}, {"-parent", Switch::parent, true},
    {"-clear", Switch::clear, true},   {"-init", Switch::init, false},
    {"-rollback", Switch::rollback, false}, {"-ignore", Switch::ignore, false},
};

// Compares whole names, so -job does not match -jobsocket and the order of the table does not
// matter. The result points into the static table; null means no such switch.
const SwitchName* find_switch(const char* arg) {
  for (const SwitchName& s : kSwitches)
    if (strcasecmp(arg, s.name) == 0) return &s;
  return nullptr;
}

// A decimal parameter: a signed number up to the first non-digit; 0 when none starts it.
int32_t decimal_arg(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // clamped, never wraps
  }
  if (negative) value = -value;
  // The clamp in the loop leaves room for one more than INT32_MAX so that -2147483648 comes out
  // exact; without a minus the same 2147483648 is cut to 2147483647 here.
  if (value > INT32_MAX) value = INT32_MAX;
  return int32_t(value);
}

void apply(KovraArgs& args, Switch which, const char* parameter) {
  switch (which) {
    case Switch::x:
      args.x_texts.emplace_back(parameter);
      break;
    case Switch::h:
      args.halt_after_x = true;
      break;
    case Switch::std_mode:
      args.std_mode = true;
      break;
    case Switch::job:
      args.job = true;
      break;
    case Switch::jobsocket:
      args.job_socket_given = true;
      args.job_socket = decimal_arg(parameter);
      break;
    case Switch::jobspare:
      args.job_spare_given = true;
      args.job_spare = decimal_arg(parameter);
      break;
    case Switch::tnt:
      args.tnt_given = true;
      args.tnt_socket = decimal_arg(parameter);
      break;
    case Switch::nspace:
      args.nspace_given = true;
      args.nspace = parameter;
      break;
    case Switch::parent:
      args.parent = decimal_arg(parameter);
      break;
    case Switch::clear:
      args.maintenance = mr_clear;
      args.clear_pid = decimal_arg(parameter);
      break;
    case Switch::init:
      // -clear 12 -init keeps mr_clear, and -init -clear 12 ends there too, since the -clear case
      // assigns without a test.
      if (args.maintenance != mr_clear) args.maintenance = mr_init;
      break;
    case Switch::rollback:
      if (args.maintenance != mr_clear) args.maintenance = mr_rollback;
      break;
    case Switch::ignore:
    case Switch::unknown:
      break;
  }
}

}  // namespace

KovraArgs kovra_read_args(int argc, const char* const* argv) {
  KovraArgs args;
  for (int i = 1; i < argc; ++i) {
    const SwitchName* s = find_switch(argv[i]);
    if (s == nullptr) {
      args.errors.push_back(std::string("Unknown switch ") + argv[i]);
      continue;
    }
    // Errors found before this point stay in the list.
    if (s->which == Switch::ignore) break;
    const char* parameter = "";
    if (s->takes_parameter) {
      if (i + 1 >= argc) {
        args.errors.push_back(std::string("Switch parameter for ") + argv[i] + " not found");
        continue;
      }
      // Taken as it stands even when it looks like a switch: -x -h stores the text -h and leaves
      // halt_after_x false.
      parameter = argv[++i];
    }
    apply(args, s->which, parameter);
  }
  return args;
}

std::string kovra_usage_text() {
  return "Usage: kovra [switches]    an M session on the instance of this installation\n"
         "  -x \"line\"     run the line of M first (each line of a text with new lines in\n"
         "                turn); -x @file runs every line of the file; several -x run in\n"
         "                the order given\n"
         "  -h            end after the -x lines (so does a run whose output is no terminal)\n"
         "  -std          read lines from standard input, without a prompt\n"
         "  -nspace NAME  switch to namespace NAME before any line runs\n"
         "  -ignore       ignore the rest of the command line\n"
         "Used by the service and JOB: -init, -rollback, -clear <pid>, -tnt <fd>, -job,\n"
         "  -jobsocket <fd>, -jobspare <fd>, -parent <pid>.\n"
         "Switches are read without regard to case. Exit codes: 0 done; 1 the instance is\n"
         "not up; 2 a command-line error, a refused or failed run, or an M error of a -x\n"
         "line that no $ETRAP handled.\n";
}

}  // namespace kovra
