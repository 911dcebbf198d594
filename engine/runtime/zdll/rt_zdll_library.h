// Users' libraries as $ZDLL and the DLL devices load them: the library folder, the file
// a name stands for, a loaded library shared by its holders, and guarded calls into it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/user_library.h"

namespace kovra {

// A loaded library, freed when its last holder lets go: the list of $ZDLL, a DLL device,
// and every call into it in progress, so that an UNLOAD or a CLOSE made while the
// library's own code is on the stack takes effect when that call returns.
struct UserLibrary {
  void* module = nullptr;
  ~UserLibrary();
};
using LibraryRef = std::shared_ptr<UserLibrary>;

// The file of a library name: the name, with ".so" appended when it holds no ".", in
// the library folder (`LibraryFolder` of section Process of kovra.ini, relative to the
// installation folder, which is also its default; read once, when first needed). Empty
// when the name is empty, holds a "/" or is "." or "..".
std::string rt_zdll_library_file(std::string_view name);

// Loads the file (never through a search path); null when it cannot be loaded.
LibraryRef rt_zdll_load_library(const std::string& file);
// An export of the library; null when it has none.
void* rt_zdll_symbol(const LibraryRef& library, const char* name);

// Calls `call()`, which enters library code, behind a jump point of its own; false when
// the library's code faulted (SIGSEGV, SIGBUS, SIGILL, SIGFPE). The call must leave
// nothing to unwind: library code never throws, the engine's interface catches all.
template <class Call>
bool rt_zdll_guarded(Call& call) {
  return platform_guarded_call([](void* context) { (*static_cast<Call*>(context))(); }, &call);
}

}  // namespace kovra
