// Up-calls from the client library's hooks into Java: terminal output, reply chunks and
// server callbacks go to DoOutput, DoGroupRead and DoCallback of the Java object whose
// native call is running on this thread.
#pragma once

#include <jni.h>

#include "client/kovrasc.h"

namespace kovra::client::java {

// Makes (env, object) the target of this thread's up-calls while the scope lives, and
// puts back the one before (none at the outermost native call): a JNI environment
// belongs to its thread, and the object is a local reference of the running native call.
class UpcallScope {
 public:
  UpcallScope(JNIEnv* env, jobject object);
  ~UpcallScope();
  UpcallScope(const UpcallScope&) = delete;
  UpcallScope& operator=(const UpcallScope&) = delete;

 private:
  JNIEnv* saved_env_;
  jobject saved_object_;
};

// The library hooks. Each does nothing (a callback answers empty) when this thread has no
// target, when the target's class lacks the method, or once a Java exception is pending:
// after an up-call threw, the rest of the native call makes no further up-call, and the
// exception reaches the Java caller when the native returns.
void java_output(KVRHANDLE handle, _KOVRASTR* text);
void java_group_read(KVRHANDLE handle, _KOVRASTR* chunk);
// A null answer is empty; an answer over 32768 bytes is sent empty and leaves an
// IllegalArgumentException pending.
void java_callback(KVRHANDLE handle, _KOVRASTR* request, _KOVRASTR* answer);

}  // namespace kovra::client::java
