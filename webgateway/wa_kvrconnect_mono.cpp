// TKvrConnect's in-process mode: libkovramono.so from the installation folder, its
// machine's operations and the output callbacks.
#include <algorithm>
#include <cstring>

#include "platform/folders.h"
#include "platform/user_library.h"
#include "webgateway/wa_kvrconnect.h"

namespace kovra {

namespace {

// A counted string: the 16-bit length in host order, then the bytes (cut at 65535).
std::string counted(std::string_view text) {
  // The cast to uint16_t is exact because the length is capped at 65535 first. "abc" gives five
  // bytes: a two-byte length of 3, then the text.
  const uint16_t length = uint16_t(std::min<size_t>(text.size(), UINT16_MAX));
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  bytes.append(text.substr(0, length));
  return bytes;
}

// Cuts the text one byte short of the field so that the closing zero has room, whatever the length
// of the text.
void copy_text(char (&field)[KOVRAMONO_TEXT_BYTES], const std::string& text) {
  const size_t length = std::min(text.size(), size_t(KOVRAMONO_TEXT_BYTES - 1));
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// The handlers of the calling component; nothing of C++ crosses back into the library.
template <typename Body>
int with_target(Body body) {
  // The library calls back through plain functions without a context argument, so the component
  // comes from the static target. Without one the output is dropped and 0 is returned.
  if (KovraMonoCallbacks::target == nullptr) return 0;
  try {
    body(*KovraMonoCallbacks::target);
  } catch (...) {
  }
  return 0;
}

void output(TKvrConnect& connection, const std::string& text) {
  if (connection.OnTerminalOutput) connection.OnTerminalOutput(connection, text);
}

}  // namespace

TKvrConnect* KovraMonoCallbacks::target = nullptr;

// The library passes no value here, so MonoResult fetches it from the machine. An assigned
// OnGroupRead takes the value in place of OnTerminalOutput.
int KovraMonoCallbacks::WriteValue() {
  return with_target([](TKvrConnect& connection) {
    const std::string value = connection.MonoResult();
    if (connection.OnGroupRead) {
      bool go_on = true;
      connection.OnGroupRead(connection, value, go_on);
    } else {
      output(connection, value);
    }
  });
}

// The character code is narrowed to one byte, and the handler gets it as a one-character string.
int KovraMonoCallbacks::WriteChar(int character) {
  return with_target([character](TKvrConnect& connection) { output(connection, std::string(1, char(character))); });
}

int KovraMonoCallbacks::NewLine() {
  return with_target([](TKvrConnect& connection) { output(connection, "\r\n"); });
}

int KovraMonoCallbacks::FormFeed() { return 0; }

// The handler is called once per tab, so a count of 3 makes three calls, and a count of zero or
// less makes none.
int KovraMonoCallbacks::WriteTabs(int count) {
  return with_target([count](TKvrConnect& connection) {
    for (int i = 0; i < count; ++i) output(connection, "\t");
  });
}

// Resolves the three exports before a machine is made, so a library without one of them fails with
// nothing to undo but the load. The members that DisconnectMono relies on, mono_library_ and
// active_, are set at the very end.
void TKvrConnect::ConnectMono() {
  std::string error;
  void* library = platform_library_load(platform_install_folder() + kKovraMonoLibrary, error);
  if (library == nullptr) throw EKovraMonoError(std::string("Failed to load ") + kKovraMonoLibrary + ".");
  // Until the last step the library handle is owned by this function, so each failure after the
  // load must go through this helper, which frees it before raising.
  const auto fail = [library](const std::string& text) {
    platform_library_free(library);
    throw EKovraMonoError(text);
  };
  const auto create = reinterpret_cast<CreateKovraMonoVMFunction>(platform_library_symbol(library, "CreateKovraMonoVM"));
  if (create == nullptr) fail("Function CreateKovraMonoVM not found");
  // Looked up here although it is called in DisconnectMono: a connection that succeeds has proved
  // that the export exists.
  const auto free_machine = reinterpret_cast<FreeKovraMonoVMFunction>(platform_library_symbol(library, "FreeKovraMonoVM"));
  if (free_machine == nullptr) fail("Function FreeKovraMonoVM not found");
  const auto defaults =
      reinterpret_cast<GetDefaultSettingsVMFunction>(platform_library_symbol(library, "GetDefaultSettingsVM"));
  if (defaults == nullptr) fail("Function GetDefaultSettingsVM not found");

  mono_settings_ = KovraMonoSettings{};
  // The defaults must be filled in before the overrides, or they would overwrite them. A size of
  // -1 and an empty namespace leave the library's value in place.
  defaults(&mono_settings_);
  copy_text(mono_settings_.folder, mono_overrides_.folder);
  if (mono_overrides_.partition_kb != -1) mono_settings_.partition_kb = mono_overrides_.partition_kb;
  if (mono_overrides_.stack_kb != -1) mono_settings_.stack_kb = mono_overrides_.stack_kb;
  if (mono_overrides_.routine_buffers != -1) mono_settings_.routine_buffers = mono_overrides_.routine_buffers;
  if (!mono_overrides_.name_space.empty()) copy_text(mono_settings_.name_space, mono_overrides_.name_space);
  // The callbacks go into the same structure after the defaults and before creation, since the
  // library receives the structure in that call.
  mono_settings_.write_value = &KovraMonoCallbacks::WriteValue;
  mono_settings_.write_char = &KovraMonoCallbacks::WriteChar;
  mono_settings_.new_line = &KovraMonoCallbacks::NewLine;
  mono_settings_.form_feed = &KovraMonoCallbacks::FormFeed;
  mono_settings_.write_tabs = &KovraMonoCallbacks::WriteTabs;
  const int result = create(&mono_settings_);
  if (result == 1) fail("CreateKovraMonoVM: KovraMono virtual machine already been created");
  if (result != 0 || mono_settings_.machine == nullptr) fail("Function CreateKovraMonoVM failed");
  mono_library_ = library;
  active_ = true;
}

// The machine is freed before the library is unloaded, because the code that frees it lives in
// that library. Clearing the settings afterwards drops the machine pointer and the callback
// addresses. Without a loaded library just the state is reset.
void TKvrConnect::DisconnectMono() {
  if (mono_library_ != nullptr) {
    const auto free_machine =
        reinterpret_cast<FreeKovraMonoVMFunction>(platform_library_symbol(mono_library_, "FreeKovraMonoVM"));
    free_machine();
    platform_library_free(mono_library_);
    mono_library_ = nullptr;
  }
  mono_settings_ = KovraMonoSettings{};
  active_ = false;
}

void TKvrConnect::MonoExecute(std::string_view commands) {
  CheckConnect();
  // CheckConnect may return with the component still inactive when errors go to events, and then
  // the machine pointer must not be touched.
  if (!active_) return;
  KovraMonoMachine& machine = *mono_settings_.machine;
  // The counted string is a temporary that lives until the call returns, so its pointer is good
  // for the duration of the call and no longer.
  machine.execute(machine.context, counted(commands).data());
}

std::string TKvrConnect::MonoEvaluate(std::string_view expression) {
  CheckConnect();
  if (!active_) return {};
  KovraMonoMachine& machine = *mono_settings_.machine;
  // Evaluation leaves its value in the machine, and MonoResult collects it, so no other machine
  // operation may come between the two.
  machine.evaluate(machine.context, counted(expression).data());
  return MonoResult();
}

void TKvrConnect::MonoSetParameter(std::string_view name, std::string_view value) {
  CheckConnect();
  if (!active_) return;
  KovraMonoMachine& machine = *mono_settings_.machine;
  machine.set_parameter(machine.context, counted(name).data(), counted(value).data());
}

// Does not call CheckConnect, as WriteValue also comes here from within a running machine
// operation. While the component is inactive, which includes the time when the machine is being
// created, the result is empty.
std::string TKvrConnect::MonoResult() {
  if (!active_ || mono_settings_.machine == nullptr) return {};
  KovraMonoMachine& machine = *mono_settings_.machine;
  std::string bytes(KOVRAMONO_COUNTED_BYTES, '\0');
  machine.result(machine.context, bytes.data(), uint32_t(bytes.size()));
  uint16_t length = 0;
  std::memcpy(&length, bytes.data(), sizeof length);
  // The length reported by the library is capped at what the buffer holds after the two length
  // bytes. A length of 5 returns the five bytes from offset 2.
  return bytes.substr(sizeof length, std::min<size_t>(length, bytes.size() - sizeof length));
}

}  // namespace kovra
