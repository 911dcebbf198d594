/*
 * Maps a library name to a path inside one configured folder, loads that path and looks up exports
 * in the result. A refused name travels on as an empty path, which the loader answers with null,
 * so a caller need only test the reference.
 */
#include "engine/runtime/zdll/rt_zdll_library.h"

#include "engine/storage/base/db_util_ini.h"
#include "platform/folders.h"

namespace kovra {

namespace {

const std::string& library_folder() {
  static const std::string folder = [] {
    std::string relative;
    util_ini_value(platform_install_folder() + "kovra.ini", "Process", "LibraryFolder", relative);
    std::string path = platform_install_folder() + relative;
    if (!path.ends_with('/')) path += '/';
    return path;
  }();
  return folder;
}

}  // namespace

UserLibrary::~UserLibrary() { platform_library_free(module); }

std::string rt_zdll_library_file(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  std::string file = library_folder();
  file += name;
  // "calc" becomes "calc.so", while "calc.v2" already holds a dot and stays as it is.
  if (name.find('.') == std::string_view::npos) file += ".so";
  return file;
}

LibraryRef rt_zdll_load_library(const std::string& file) {
  if (file.empty()) return nullptr;
  std::string error;
  void* module = platform_library_load(file, error);
  if (module == nullptr) return nullptr;
  // Made only once the load has succeeded, so the destructor is not handed a null module from
  // here.
  auto library = std::make_shared<UserLibrary>();
  library->module = module;
  return library;
}

void* rt_zdll_symbol(const LibraryRef& library, const char* name) {
  return platform_library_symbol(library->module, name);
}

}  // namespace kovra
