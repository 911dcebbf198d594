#include "platform/user_library.h"

#include <dlfcn.h>
#include <fenv.h>
#include <setjmp.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstring>
#include "platform/program_image.h"

namespace kovra {

namespace {

constexpr std::array<int, 4> kFaultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackSize = 64 * 1024;

// One guarded call in progress; the innermost is `g_innermost`.
struct JumpPoint {
  sigjmp_buf point;
  JumpPoint* outer;
};

JumpPoint* g_innermost = nullptr;
// True while library code (not engine code it called) is the innermost code.
volatile sig_atomic_t g_library_running = 0;
struct sigaction g_previous[kFaultSignals.size()];
stack_t g_previous_stack;
KOVRA_LARGE_ZEROED alignas(16) unsigned char g_alt_stack[kAltStackSize];

std::size_t signal_index(int sig) {
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i)
    if (kFaultSignals[i] == sig) return i;
  return 0;
}

void on_fault(int sig) {
  if (g_library_running && g_innermost != nullptr) siglongjmp(g_innermost->point, 1);
  // The engine's own fault: the handler there was before takes it when the faulting
  // instruction runs again.
  sigaction(sig, &g_previous[signal_index(sig)], nullptr);
}

void install_handlers() {
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  sigaltstack(&stack, &g_previous_stack);
  struct sigaction action{};
  action.sa_handler = on_fault;
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) sigaction(kFaultSignals[i], &action, &g_previous[i]);
}

void restore_handlers() {
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) sigaction(kFaultSignals[i], &g_previous[i], nullptr);
  sigaltstack(&g_previous_stack, nullptr);
}

// The jump point's body: kept apart so that nothing of the caller's lives between the
// jump point and the library's frames.
bool run_behind(JumpPoint& jump, void (*body)(void*), void* context) {
  if (sigsetjmp(jump.point, 1) != 0) return false;
  body(context);
  return true;
}

}  // namespace

void* platform_library_load(const std::string& path, std::string& error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "not loaded";
  }
  return library;
}

void* platform_library_symbol(void* library, const char* name) {
  dlerror();
  return dlsym(library, name);
}

void platform_library_free(void* library) {
  if (library != nullptr) dlclose(library);
}

bool platform_guarded_call(void (*body)(void* context), void* context) {
  const bool outermost = g_innermost == nullptr;
  if (outermost) install_handlers();
  fenv_t environment;
  fegetenv(&environment);
  JumpPoint jump;
  jump.outer = g_innermost;
  g_innermost = &jump;
  const sig_atomic_t was_library = g_library_running;
  g_library_running = 1;
  const bool returned = run_behind(jump, body, context);
  g_library_running = was_library;
  g_innermost = jump.outer;
  fesetenv(&environment);
  if (outermost) restore_handlers();
  return returned;
}

EngineCodeScope::EngineCodeScope() : was_library_(g_library_running != 0) { g_library_running = 0; }

EngineCodeScope::~EngineCodeScope() { g_library_running = was_library_ ? 1 : 0; }

}  // namespace kovra
