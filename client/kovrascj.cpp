// The Java native bridge libkovrascj: the natives of the Java class kovrascj over the
// client library's functions. Handles cross as whole 64-bit values, strings as byte
// arrays checked against the 32768 bytes of a counted string before anything is called.
#include <jni.h>

#include <cstdint>
#include <memory>
#include <new>

#include "client/kovrasc.h"
#include "client/kovrascj_arrays.h"
#include "client/kovrascj_upcalls.h"

namespace kovra::client::java {

namespace {

// Undoes the cast in KVRCreateConnect; 0 from Java becomes the null handle, which the library
// refuses.
KVRHANDLE handle_of(jlong handle) { return reinterpret_cast<KVRHANDLE>(static_cast<intptr_t>(handle)); }

// Runs a native's body: a failed allocation becomes an OutOfMemoryError and `failed`.
template <typename Result, typename Body>
Result shielded(JNIEnv* env, Result failed, Body body) {
  // No C++ exception may cross into the Java VM. Java sees the pending OutOfMemoryError instead of
  // the failed value, which merely fills the return.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    jclass type = env->FindClass("java/lang/OutOfMemoryError");
    if (type != nullptr) {
      env->ThrowNew(type, "kovrascj");
      env->DeleteLocalRef(type);
    }
    return failed;
  }
}

// A Java string as modified UTF-8 text; null gives the empty text.
class UtfText {
 public:
  UtfText(JNIEnv* env, jstring text) : env_(env), text_(text) {
    if (text != nullptr) chars_ = env->GetStringUTFChars(text, nullptr);
  }
  // Releases only what was obtained. JNI allows this call even with an exception pending, as after
  // a second string that could not be read.
  ~UtfText() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  // A copy would release the same characters twice.
  UtfText(const UtfText&) = delete;
  UtfText& operator=(const UtfText&) = delete;

  // False when the string could not be read (an OutOfMemoryError is pending).
  bool readable() const { return text_ == nullptr || chars_ != nullptr; }
  const char* c_str() const { return chars_ != nullptr ? chars_ : ""; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
};

// A library call that may make up-calls to `self`: 1 or 0, 0 too once an up-call threw.
template <typename Call>
int with_upcalls(JNIEnv* env, jobject self, Call call) {
  int result = 0;
  {
    // The inner block ends the scope before the exception check and before the caller goes on.
    UpcallScope scope(env, self);
    result = call();
  }
  // The call may have returned 1 although an up-call threw. Giving 0 keeps the caller from JNI
  // work, such as copy_out, that must not run with an exception pending.
  return env->ExceptionCheck() ? 0 : result;
}

// The natives on one counted argument that return 1 or 0.
template <typename Function>
jint one_argument_call(JNIEnv* env, jobject self, jlong handle, jbyteArray argument, Function function) {
  return shielded(env, jint(0), [&] {
    // A null result must stop here: the library would take a null pointer as an empty string and
    // run the call. The counted string outlives the call, which reads it through the raw pointer.
    auto counted = counted_argument(env, argument);
    if (counted == nullptr) return jint(0);
    return jint(with_upcalls(env, self, [&] { return function(handle_of(handle), counted.get()); }));
  });
}

}  // namespace

}  // namespace kovra::client::java

using namespace kovra::client::java;

extern "C" {

JNIEXPORT jlong JNICALL Java_kovra_kovrascj_KVRCreateConnect(JNIEnv* env, jobject, jstring server, jint port,
                                                       jstring name_space) {
  UtfText host(env, server);
  // Checked before the second string is read, since that JNI call must not start while an error
  // from the first is pending.
  if (!host.readable()) return 0;
  UtfText space(env, name_space);
  if (!space.readable()) return 0;
  KVRHANDLE handle = KVRCreateConnect(host.c_str(), port, space.c_str());
  if (handle != nullptr) {
    // These two hooks are set once with the handle; the output hook is set by KVRExecuteOutput
    // instead.
    KVRSetGroupRead(handle, java_group_read);
    KVRSetCallback(handle, java_callback);
  }
  return jlong(reinterpret_cast<intptr_t>(handle));
}

JNIEXPORT void JNICALL Java_kovra_kovrascj_KVRDestroyConnect(JNIEnv*, jobject, jlong handle) {
  KVRDestroyConnect(handle_of(handle));
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRConnectOpen(JNIEnv* env, jobject self, jlong handle) {
  return with_upcalls(env, self, [&] { return KVRConnectOpen(handle_of(handle)); });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRConnectClose(JNIEnv*, jobject, jlong handle) {
  return KVRConnectClose(handle_of(handle));
}

JNIEXPORT jbyteArray JNICALL Java_kovra_kovrascj_KVRGetLastError(JNIEnv* env, jobject, jlong handle) {
  return shielded(env, jbyteArray(nullptr), [&] {
    auto text = counted_result();
    // The result is not needed: for a null handle the library sets the length to 0, so an empty
    // text is returned.
    KVRGetLastError(handle_of(handle), text.get());
    return new_array(env, *text);
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRRead(JNIEnv* env, jobject self, jlong handle, jbyteArray expression,
                                             jbyteArray out) {
  return shielded(env, jint(-1), [&] {
    auto counted = counted_argument(env, expression);
    // A missing out array is refused before the expression runs on the server.
    if (counted == nullptr || out == nullptr) return jint(-1);
    auto value = counted_result();
    // Any result but 1 ends in -1 without touching the out array; the value is copied once the
    // up-call scope is gone.
    if (with_upcalls(env, self, [&] { return KVRRead(handle_of(handle), counted.get(), value.get()); }) != 1)
      return jint(-1);
    return copy_out(env, *value, out);
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRWrite(JNIEnv* env, jobject self, jlong handle, jbyteArray name,
                                              jbyteArray value) {
  return shielded(env, jint(0), [&] {
    std::unique_ptr<_KOVRASTR> counted_name, counted_value;
    if (!counted_arguments(env, name, value, counted_name, counted_value)) return jint(0);
    return jint(
        with_upcalls(env, self, [&] { return KVRWrite(handle_of(handle), counted_name.get(), counted_value.get()); }));
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRExecute(JNIEnv* env, jobject self, jlong handle, jbyteArray commands) {
  return one_argument_call(env, self, handle, commands, KVRExecute);
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRExecuteOutput(JNIEnv* env, jobject self, jlong handle,
                                                      jbyteArray commands) {
  return one_argument_call(env, self, handle, commands, [](KVRHANDLE connection, const _KOVRASTR* counted) {
    // Installed at each run, ahead of the commands, so their output goes to java_output. With a
    // null handle both calls return 0.
    KVRSetOutput(connection, java_output);
    return KVRExecuteOutput(connection, counted);
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRKill(JNIEnv* env, jobject self, jlong handle, jbyteArray reference) {
  return one_argument_call(env, self, handle, reference, KVRKill);
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRListGet(JNIEnv* env, jobject, jbyteArray list, jint position,
                                                jbyteArray out) {
  return shielded(env, jint(-1), [&] {
    auto counted = counted_argument(env, list);
    auto element = counted_result();
    // The null check must come first, as KVRListGet reads a null list as an empty one.
    if (counted == nullptr || KVRListGet(counted.get(), position, element.get()) != 1) return jint(-1);
    return copy_out(env, *element, out);
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRListSet(JNIEnv* env, jobject, jbyteArray list, jint position,
                                                jbyteArray element, jbyteArray out) {
  return shielded(env, jint(-1), [&] {
    std::unique_ptr<_KOVRASTR> counted_list, counted_element;
    if (!counted_arguments(env, list, element, counted_list, counted_element) ||
        KVRListSet(counted_list.get(), position, counted_element.get()) != 1)
      return jint(-1);
    // KVRListSet changes its argument in place, so counted_list now holds the new list; the Java
    // array it was filled from is unchanged.
    return copy_out(env, *counted_list, out);
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRListLength(JNIEnv* env, jobject, jbyteArray list) {
  return shielded(env, jint(0), [&] {
    auto counted = counted_argument(env, list);
    // 0 stands both for an array that was refused and for a count of 0.
    return counted == nullptr ? jint(0) : jint(KVRListLength(counted.get()));
  });
}

JNIEXPORT jint JNICALL Java_kovra_kovrascj_KVRText(JNIEnv* env, jobject, jbyteArray value, jbyteArray out) {
  return shielded(env, jint(-1), [&] {
    auto counted = counted_argument(env, value);
    auto literal = counted_result();
    // A literal of more than 32767 bytes is refused by KVRText and ends here as -1.
    if (counted == nullptr || KVRText(counted.get(), literal.get()) != 1) return jint(-1);
    return copy_out(env, *literal, out);
  });
}

}  // extern "C"
