/*
 * Plays the part of a performance host for the counter library. Installing has the library
 * register itself and then adds the index bases and counter texts to the settings file; running
 * reads that file back to find the library and its entry points, collects into one buffer in a
 * loop, and has perf_host_print check and format each result. Messages gather in PerfHostOutput
 * and the outcome is the exit code, while collected text goes straight to the caller's `emit`.
 */
#include "tools/admin/perf_host.h"

#include <cstring>
#include <vector>

#include "engine/storage/shared/db_stat.h"
#include "platform/user_library.h"
#include "tools/admin/admin_settings.h"
#include "tools/admin/pc_exports.h"
#include "tools/admin/pc_object.h"

namespace kovra {

namespace {

constexpr char kTextsSection[] = "Counter Texts";
constexpr uint32_t kCollectBuffer = 8192;

std::string settings_path(const std::string& folder) { return folder + kPcSettingsFile; }

// Loads the library and resolves one export; null (with the reason) when it cannot.
void* library_export(void*& library, const std::string& path, const char* name, PerfHostOutput& output) {
  // The first call loads the library and later calls reuse the handle. A missing symbol leaves the
  // library loaded, with the handle still in the caller's variable.
  if (!library) {
    std::string error;
    library = platform_library_load(path, error);
    if (!library) {
      output.err += "cannot load " + path + ": " + error + "\n";
      return nullptr;
    }
  }
  void* symbol = platform_library_symbol(library, name);
  if (!symbol) output.err += path + " has no entry point " + name + "\n";
  return symbol;
}

// An index without a text still gets a label, such as "counter 1002", so a missing Counter Texts
// section does not stop the printing.
std::string counter_text(const std::string& folder, uint32_t index) {
  std::string text;
  if (!util_ini_value(settings_path(folder), kTextsSection, std::to_string(index), text))
    text = "counter " + std::to_string(index);
  return text;
}

// `offset` is 64 bits wide so that sums of 32-bit fields from the buffer cannot wrap round and
// pass the check. The copy by memcpy allows any alignment.
template <typename T>
bool read_at(const unsigned char* data, uint32_t bytes, uint64_t offset, T& value) {
  if (offset + sizeof value > bytes) return false;
  std::memcpy(&value, data + offset, sizeof value);
  return true;
}

}  // namespace

int perf_host_install(const std::string& folder, const std::string& library, PerfHostOutput& output) {
  void* handle = nullptr;
  auto* registration =
      reinterpret_cast<PcRegisterFunction>(library_export(handle, library, "DllRegisterServer", output));
  if (!registration) return 1;
  // The library writes its own keys first; a failure here ends the install before any index or
  // text is written. The status is an errno value, which is why strerror can name it.
  const uint32_t status = registration();
  platform_library_free(handle);
  if (status != 0) {
    output.err += "DllRegisterServer failed: " + std::string(std::strerror(int(status))) + "\n";
    return 1;
  }
  std::vector<IniEntry> texts = {{std::to_string(kPerfFirstCounter), "Kovra"},
                                 {std::to_string(kPerfFirstHelp), "Kovra - this shows the statistics of an instance."}};
  // These numbers must follow the same formula as pc_object_fill, since the printing looks texts
  // up by the indices in the object: counter 0 has its name at 1002 and its help at 1003.
  for (int i = 0; i < stat_counter_count; ++i) {
    texts.push_back({std::to_string(kPerfFirstCounter + 2 * uint32_t(i + 1)), stat_counter_name(i)});
    texts.push_back({std::to_string(kPerfFirstHelp + 2 * uint32_t(i + 1)), stat_counter_help(i)});
  }
  const std::string ini = settings_path(folder);
  int error = admin_ini_set_values(ini, kPcSection, {{"First Counter", std::to_string(kPerfFirstCounter)},
                                                     {"First Help", std::to_string(kPerfFirstHelp)}});
  if (error == 0) error = admin_ini_set_values(ini, kTextsSection, texts);
  if (error != 0) {
    output.err += "cannot write " + ini + ": " + std::strerror(error) + "\n";
    return 1;
  }
  output.out += "Performance counters installed in " + ini + "\n";
  return 0;
}

int perf_host_uninstall(const std::string& folder, const std::string& library, PerfHostOutput& output) {
  void* handle = nullptr;
  auto* unregistration =
      reinterpret_cast<PcUnregisterFunction>(library_export(handle, library, "DllUnregisterServer", output));
  if (unregistration) {
    unregistration();
    platform_library_free(handle);
  }
  const std::string ini = settings_path(folder);
  // The texts are removed even when the library could not be loaded or lacks the entry point; that
  // case still ends with code 1 further down.
  if (const int error = admin_ini_remove_section(ini, kTextsSection); error != 0) {
    output.err += "cannot write " + ini + ": " + std::strerror(error) + "\n";
    return 1;
  }
  if (!unregistration) return 1;
  output.out += "Performance counters removed from " + ini + "\n";
  return 0;
}

bool perf_host_print(const unsigned char* data, uint32_t bytes, uint32_t objects, const std::string& folder,
                     const std::string& instance, std::string& text, std::string& error) {
  uint64_t object_start = 0;
  for (uint32_t o = 0; o < objects; ++o) {
    PcObjectHeader header;
    // Both lengths come from the library, so they are checked before use: the definitions must fit
    // in the object, and the object in the collected bytes.
    if (!read_at(data, bytes, object_start, header) || header.total_byte_length < header.definition_length ||
        object_start + header.total_byte_length > bytes) {
      error = "object " + std::to_string(o) + " lies outside the collected bytes";
      return false;
    }
    text += counter_text(folder, header.object_name_title_index) + " " + instance + "\n";
    const uint64_t block = object_start + header.definition_length;
    uint64_t definition = object_start + header.header_length;
    for (int32_t i = 0; i < header.num_counters; ++i) {
      PcCounterDefinition counter;
      // A length of 0 would keep the walk on the same definition. Each definition must also end by
      // the start of the counter block: with 14 of 40 bytes after a 64-byte header, the last one
      // ends at 624, exactly where the block begins.
      if (!read_at(data, bytes, definition, counter) || counter.byte_length == 0 ||
          definition + counter.byte_length > block) {
        error = "counter definition " + std::to_string(i) + " lies outside the definitions";
        return false;
      }
      int64_t value = 0;
      bool read = false;
      // The value's width follows counter_size; any size other than 4 or 8 leaves `read` false and
      // ends the walk with an error.
      if (counter.counter_size == sizeof(int32_t)) {
        int32_t v = 0;
        read = read_at(data, bytes, block + counter.counter_offset, v);
        value = v;
      } else if (counter.counter_size == sizeof(int64_t)) {
        read = read_at(data, bytes, block + counter.counter_offset, value);
      }
      if (!read) {
        error = "counter " + std::to_string(i) + " has no value inside the counter block";
        return false;
      }
      text += counter_text(folder, counter.counter_name_title_index) + ": " + std::to_string(value) + "\n";
      definition += counter.byte_length;
    }
    // The next object starts right after this one's total length, padding included.
    object_start += header.total_byte_length;
  }
  return true;
}

int perf_host_run(const std::string& folder, int64_t count, bool (*wait_one_second)(),
                  void (*emit)(const std::string& text), PerfHostOutput& output) {
  const std::string ini = settings_path(folder);
  std::string path, open_name, collect_name, close_name;
  // The entry points are called by the names in the settings file, so a library may export them
  // under other names.
  if (!util_ini_value(ini, kPcSection, "Library", path) || !util_ini_value(ini, kPcSection, "Open", open_name) ||
      !util_ini_value(ini, kPcSection, "Collect", collect_name) ||
      !util_ini_value(ini, kPcSection, "Close", close_name)) {
    output.err += "no performance library is installed in " + ini + " (run kovraperf /install)\n";
    return 1;
  }
  void* library = nullptr;
  // Each lookup runs only if the one before it succeeded, so a non-null `close` means that all
  // three were found and a failure is reported once.
  auto* open = reinterpret_cast<PcOpenFunction>(library_export(library, path, open_name.c_str(), output));
  auto* collect =
      open ? reinterpret_cast<PcCollectFunction>(library_export(library, path, collect_name.c_str(), output)) : nullptr;
  auto* close =
      collect ? reinterpret_cast<PcCloseFunction>(library_export(library, path, close_name.c_str(), output)) : nullptr;
  if (!close) {
    if (library) platform_library_free(library);
    return 1;
  }
  int code = 0;
  // A failed open skips the loop through `code` but still passes through the close and the freeing
  // at the end.
  if (const uint32_t status = open(L""); status != 0) {
    output.err += open_name + " failed with status " + std::to_string(status) + "\n";
    code = 1;
  }
  const std::string instance = admin_instance_name(folder);
  std::vector<unsigned char> buffer(kCollectBuffer);
  for (int64_t done = 0; code == 0 && (count < 0 || done < count); ++done) {
    // The wait comes before each collection but the first: a count of 3 waits twice, and the last
    // one is not followed by an idle second. A stop during the wait leaves `code` at 0.
    if (done > 0 && !wait_one_second()) break;
    // Set anew in each round because the collect call moves the pointer and overwrites `bytes`.
    void* at = buffer.data();
    uint32_t bytes = kCollectBuffer;
    uint32_t objects = 0;
    if (const uint32_t status = collect(L"Global", &at, &bytes, &objects); status != 0) {
      output.err += collect_name + " failed with status " + std::to_string(status) + "\n";
      code = 1;
      break;
    }
    std::string text, error;
    // The position must have moved by exactly the returned count. If it has not, perf_host_print
    // is not called and `error` stays empty, which is how the message below tells the two failures
    // apart.
    if (static_cast<unsigned char*>(at) != buffer.data() + bytes ||
        !perf_host_print(buffer.data(), bytes, objects, folder, instance, text, error)) {
      output.err += error.empty() ? "the output position did not move by the byte count\n" : error + "\n";
      code = 1;
      break;
    }
    // Reached only once the whole buffer has been walked, so a malformed object never shows up as
    // half a listing.
    emit(text);
  }
  // Must come before the freeing: the function pointers lead into the library's code and are dead
  // once it is unloaded.
  close();
  platform_library_free(library);
  return code;
}

}  // namespace kovra
