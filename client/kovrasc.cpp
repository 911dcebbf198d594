// The exported function interface: handles, counted strings in and out, hooks, and every
// failure turned into a result of 0 with the handle's last error text.
#include "client/kovrasc.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <vector>

#include "client/kvrconnect.h"
#include "client/mlist.h"
#include "client/mtext.h"

#define KVR_EXPORT extern "C" __attribute__((visibility("default")))

namespace kovra::client {

// Taken from the struct itself, so the length checks below follow its size: 32768, which a
// uint16_t length can still hold.
inline constexpr uint32_t kCountedBytes = sizeof(_KOVRASTR::data);
static_assert(sizeof(_KOVRASTR) == 2 + 32768, "a counted string has no padding");

// The hooks and the last error of one handle (the handle is its connection).
struct hookrecord {
  // A null hook is unset, and the forwarders in TOutput skip it.
  KVROUTPUT output = nullptr;
  KVRGROUPREAD group_read = nullptr;
  KVRCALLBACK callback = nullptr;
  // guarded does not clear this when a call succeeds, so it is meaningful after a result of 0.
  binstring last_error;
};

namespace {

// The cast back is valid only for a pointer that left as a kvrconnect*, as in KVRCreateConnect and
// the forwarders.
kvrconnect* connection_of(KVRHANDLE handle) { return static_cast<kvrconnect*>(handle); }

void LogError(kvrconnect& connection, const binstring& text) { connection.hooks->last_error = text; }

// A counted argument as a string: false for a length field above the room it has.
bool ToAnsiString(const _KOVRASTR* counted, binstring& out) {
  // A null argument counts as the empty string, not as an error.
  if (counted == nullptr) {
    out = binstring();
    return true;
  }
  // The field can hold up to 65535 while data ends at 32768, so a larger length would read past
  // the struct.
  if (counted->length > kCountedBytes) return false;
  out = binstring(counted->data, counted->length);
  return true;
}

// Copies a result out: false, and `out` untouched, when it does not fit.
bool ToKVRString(const binstring& value, _KOVRASTR* out) {
  if (out == nullptr || value.length() > kCountedBytes) return false;
  out->length = uint16_t(value.length());
  std::memcpy(out->data, value.data(), value.length());
  return true;
}

// A text handed to a hook, cut to the room of a counted string.
std::unique_ptr<_KOVRASTR> hook_text(const binstring& value) {
  auto counted = std::make_unique<_KOVRASTR>();
  // A long text is cut here where ToKVRString refuses it: 40000 bytes reach the hook as the first
  // 32768.
  counted->length = uint16_t(std::min(value.length(), kCountedBytes));
  std::memcpy(counted->data, value.data(), counted->length);
  return counted;
}

// Hook forwarding: the connection's forwarders call the handle's hooks.
struct TOutput {
  static void MConnectOutput(kvrconnect& connection, const binstring& text) {
    // The temporary lives until the hook returns and is then freed, so a hook must copy what it
    // wants to keep.
    if (connection.hooks->output != nullptr) connection.hooks->output(&connection, hook_text(text).get());
  }
  static void MGroupRead(kvrconnect& connection, const binstring& chunk) {
    if (connection.hooks->group_read != nullptr) connection.hooks->group_read(&connection, hook_text(chunk).get());
  }
  // An answer whose length field is above its room goes back empty.
  static void MCallback(kvrconnect& connection, const binstring& request, binstring& answer) {
    if (connection.hooks->callback == nullptr) return;
    auto counted_answer = std::make_unique<_KOVRASTR>();
    counted_answer->length = 0;
    connection.hooks->callback(&connection, hook_text(request).get(), counted_answer.get());
    if (!ToAnsiString(counted_answer.get(), answer)) answer = binstring();
  }
};

inline constexpr char kArgumentTooLong[] = "Argument is too long.";
inline constexpr char kResultTooLong[] = "Result is too long.";

// Runs one operation of a handle: 1, or 0 with its error kept; nothing escapes.
template <typename Operation>
int guarded(KVRHANDLE handle, Operation operation) {
  kvrconnect* connection = connection_of(handle);
  if (connection == nullptr) return 0;
  try {
    return operation(*connection);
  } catch (const kvrconnecterror& error) {
    LogError(*connection, error.text);
  } catch (const std::exception& error) {
    LogError(*connection, binstring(error.what()));
  } catch (...) {
    LogError(*connection, binstring(connect_error_text(ceUnknown)));
  }
  return 0;
}

// The same for an operation on counted arguments, refused whole when one is too long.
template <typename Operation>
int with_arguments(KVRHANDLE handle, std::initializer_list<const _KOVRASTR*> counted, Operation operation) {
  return guarded(handle, [&](kvrconnect& connection) {
    // The arguments are copied before the operation runs, so one that is too long stops the call
    // before anything reaches the connection, and a result may be written over an argument's own
    // struct.
    std::vector<binstring> arguments(counted.size());
    size_t i = 0;
    for (const _KOVRASTR* argument : counted) {
      if (!ToAnsiString(argument, arguments[i++])) {
        LogError(connection, binstring(kArgumentTooLong));
        return 0;
      }
    }
    return operation(connection, arguments);
  });
}

}  // namespace
}  // namespace kovra::client

using namespace kovra::client;

// The caller owns the returned handle and gives it back through KVRDestroyConnect. The forwarders
// are set once here and look up the hook at each call, so the KVRSet functions only swap pointers
// in the hookrecord. SetActive is left to KVRConnectOpen.
KVR_EXPORT KVRHANDLE KVRCreateConnect(const char* server, int port, const char* name_space) {
  try {
    auto connection = std::make_unique<kvrconnect>();
    connection->host = server;
    connection->port = port;
    connection->name_space = name_space;
    connection->hooks = new hookrecord;
    connection->group_read = TOutput::MGroupRead;
    connection->callback = TOutput::MCallback;
    connection->output = TOutput::MConnectOutput;
    return connection.release();
  } catch (...) {
    return nullptr;
  }
}

KVR_EXPORT void KVRDestroyConnect(KVRHANDLE handle) {
  kvrconnect* connection = connection_of(handle);
  if (connection == nullptr) return;
  try {
    // Closing comes first, while the forwarders can still reach the hooks they read. A failure to
    // close is swallowed so that both objects are freed anyway.
    connection->SetActive(0);
  } catch (...) {
  }
  delete connection->hooks;
  delete connection;
}

KVR_EXPORT int KVRConnectOpen(KVRHANDLE handle) {
  return guarded(handle, [](kvrconnect& connection) {
    connection.SetActive(1);
    // The switch runs only on an open connection; if it throws, guarded keeps that error instead
    // of the text built below.
    if (connection.GetActive() == 1) connection.Execute(namespace_switch(connection.name_space));
    // A connect that failed adds where it went and the system's reason to the text.
    binstring text(connect_error_text(ceSocketNotConnected));
    if (const binstring& failure = connection.ConnectFailure(); failure.length() > 0) {
      text.add(" ");
      text.add(failure);
      text.add(".");
    }
    LogError(connection, text);
    return connection.GetActive();
  });
}

KVR_EXPORT int KVRConnectClose(KVRHANDLE handle) {
  return guarded(handle, [](kvrconnect& connection) {
    connection.SetActive(0);
    return 1;
  });
}

KVR_EXPORT int KVRGetLastError(KVRHANDLE handle, _KOVRASTR* text) {
  kvrconnect* connection = connection_of(handle);
  if (text == nullptr) return 0;
  if (connection == nullptr) {
    text->length = 0;
    return 0;
  }
  const binstring& error = connection->hooks->last_error;
  // Cut rather than refused, so a long error can still be read in part.
  text->length = uint16_t(std::min(error.length(), kCountedBytes));
  std::memcpy(text->data, error.data(), text->length);
  return 1;
}

KVR_EXPORT int KVRRead(KVRHANDLE handle, const _KOVRASTR* expression, _KOVRASTR* value) {
  if (value == nullptr) return 0;
  return with_arguments(handle, {expression}, [&](kvrconnect& connection, const std::vector<binstring>& arguments) {
    // The read has already run when its result proves too long; value then keeps its old contents.
    if (ToKVRString(connection.Read(arguments[0]), value)) return 1;
    LogError(connection, binstring(kResultTooLong));
    return 0;
  });
}

KVR_EXPORT int KVRWrite(KVRHANDLE handle, const _KOVRASTR* name, const _KOVRASTR* value) {
  // The braces fix the order: arguments[0] is the name, arguments[1] the value. A null value is
  // written as the empty string.
  return with_arguments(handle, {name, value}, [](kvrconnect& connection, const std::vector<binstring>& arguments) {
    connection.Write(arguments[0], arguments[1]);
    return 1;
  });
}

KVR_EXPORT int KVRExecute(KVRHANDLE handle, const _KOVRASTR* commands) {
  return with_arguments(handle, {commands}, [](kvrconnect& connection, const std::vector<binstring>& arguments) {
    connection.Execute(arguments[0]);
    return 1;
  });
}

KVR_EXPORT int KVRExecuteOutput(KVRHANDLE handle, const _KOVRASTR* commands) {
  return with_arguments(handle, {commands}, [](kvrconnect& connection, const std::vector<binstring>& arguments) {
    connection.ExecuteTerminal(arguments[0]);
    return 1;
  });
}

KVR_EXPORT int KVRKill(KVRHANDLE handle, const _KOVRASTR* reference) {
  return with_arguments(handle, {reference}, [](kvrconnect& connection, const std::vector<binstring>& arguments) {
    connection.Kill(arguments[0]);
    return 1;
  });
}

KVR_EXPORT int KVRSetOutput(KVRHANDLE handle, KVROUTPUT hook) {
  if (handle == nullptr) return 0;
  // Takes effect with the next forwarded text; null turns the output off.
  connection_of(handle)->hooks->output = hook;
  return 1;
}

KVR_EXPORT int KVRSetGroupRead(KVRHANDLE handle, KVRGROUPREAD hook) {
  if (handle == nullptr) return 0;
  connection_of(handle)->hooks->group_read = hook;
  return 1;
}

KVR_EXPORT int KVRSetCallback(KVRHANDLE handle, KVRCALLBACK hook) {
  if (handle == nullptr) return 0;
  connection_of(handle)->hooks->callback = hook;
  return 1;
}

KVR_EXPORT int KVRListGet(const _KOVRASTR* list, int position, _KOVRASTR* element) {
  try {
    binstring bytes;
    if (!ToAnsiString(list, bytes)) return 0;
    // No handle is involved, so a failure gives 0 without an error text; element changes only when
    // the value fits.
    return ToKVRString(mlist(bytes).GetList(position), element) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KVR_EXPORT int KVRListSet(_KOVRASTR* list, int position, const _KOVRASTR* element) {
  try {
    binstring bytes, value;
    // The list is input and output at once, so null is refused here, although ToAnsiString would
    // read it as an empty list. A null element is still taken as an empty value.
    if (list == nullptr || !ToAnsiString(list, bytes) || !ToAnsiString(element, value)) return 0;
    mlist changed(bytes);
    if (!changed.SetList(position, value)) return 0;
    // The caller's list is overwritten only here, with the whole new list; one above 32768 bytes
    // gives 0 and leaves the old one intact.
    return ToKVRString(changed.bytes(), list) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KVR_EXPORT int KVRListLength(const _KOVRASTR* list) {
  try {
    binstring bytes;
    if (!ToAnsiString(list, bytes)) return 0;
    return mlist(bytes).GetLength();
  } catch (...) {
    return 0;
  }
}

KVR_EXPORT int KVRText(const _KOVRASTR* value, _KOVRASTR* literal) {
  try {
    binstring bytes;
    if (!ToAnsiString(value, bytes)) return 0;
    const binstring text = mtext(bytes);
    // One byte stricter than ToKVRString: the longest literal handed out has 32767 bytes.
    if (text.length() >= kCountedBytes) return 0;
    return ToKVRString(text, literal) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
