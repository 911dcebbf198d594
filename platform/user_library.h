// Users' shared libraries: loaded from a given file (never through a search path),
// their exports looked up, unloaded; and calls into them guarded against the faults of
// their code (SIGSEGV, SIGBUS, SIGILL, SIGFPE).
#pragma once

#include <string>

namespace kovra {

// dlopen(RTLD_NOW | RTLD_LOCAL) of exactly that file; null when it cannot be loaded,
// with the loader's reason in `error`.
void* platform_library_load(const std::string& path, std::string& error);
// The address of an export; null when the library has none of that name.
void* platform_library_symbol(void* library, const char* name);
void platform_library_free(void* library);

// Runs `body(context)` as library code behind a jump point of its own. A fault while the
// library's code is innermost jumps back there and gives false; the body's frames are
// left without unwinding (the body is a thin trampoline into the library). The outermost
// guarded call installs handlers on an alternate stack and puts the previous ones back
// after; the floating-point environment is kept and put back around every call.
bool platform_guarded_call(void (*body)(void* context), void* context);

// Around engine code that a library calls (a call-in): a fault there is the engine's
// own and goes to the handler there was before, which ends the process with its report.
class EngineCodeScope {
 public:
  EngineCodeScope();
  ~EngineCodeScope();
  EngineCodeScope(const EngineCodeScope&) = delete;
  EngineCodeScope& operator=(const EngineCodeScope&) = delete;

 private:
  bool was_library_;
};

}  // namespace kovra
