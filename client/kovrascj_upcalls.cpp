#include "client/kovrascj_upcalls.h"

#include "client/kovrascj_arrays.h"

namespace kovra::client::java {

namespace {

struct UpcallTarget {
  JNIEnv* env = nullptr;
  jobject object = nullptr;
};

thread_local UpcallTarget target;

// The target, or null when there is none or a Java exception is pending.
const UpcallTarget* ready_target() {
  if (target.env == nullptr || target.object == nullptr || target.env->ExceptionCheck()) return nullptr;
  return &target;
}

// The method of the target's class, or null (the failed lookup's exception cleared).
jmethodID method_of(const UpcallTarget& to, const char* name, const char* signature) {
  jclass type = to.env->GetObjectClass(to.object);
  jmethodID method = to.env->GetMethodID(type, name, signature);
  to.env->DeleteLocalRef(type);
  if (method == nullptr) to.env->ExceptionClear();
  return method;
}

// DoOutput and DoGroupRead: the bytes as a new array, freed after the call.
void deliver(const char* name, const _KOVRASTR& bytes) {
  const UpcallTarget* to = ready_target();
  if (to == nullptr) return;
  jmethodID method = method_of(*to, name, "([B)V");
  if (method == nullptr) return;
  jbyteArray array = new_array(to->env, bytes);
  if (array == nullptr) return;
  to->env->CallVoidMethod(to->object, method, array);
  to->env->DeleteLocalRef(array);
}

void throw_answer_too_long(JNIEnv* env) {
  jclass type = env->FindClass("java/lang/IllegalArgumentException");
  if (type == nullptr) return;  // its own exception is pending then
  env->ThrowNew(type, "DoCallback answered more than 32768 bytes");
  env->DeleteLocalRef(type);
}

}  // namespace

UpcallScope::UpcallScope(JNIEnv* env, jobject object) : saved_env_(target.env), saved_object_(target.object) {
  target = {env, object};
}

UpcallScope::~UpcallScope() { target = {saved_env_, saved_object_}; }

void java_output(KVRHANDLE, _KOVRASTR* text) { deliver("DoOutput", *text); }

void java_group_read(KVRHANDLE, _KOVRASTR* chunk) { deliver("DoGroupRead", *chunk); }

void java_callback(KVRHANDLE, _KOVRASTR* request, _KOVRASTR* answer) {
  answer->length = 0;
  const UpcallTarget* to = ready_target();
  if (to == nullptr) return;
  jmethodID method = method_of(*to, "DoCallback", "([B)[B");
  if (method == nullptr) return;
  jbyteArray array = new_array(to->env, *request);
  if (array == nullptr) return;
  auto reply = static_cast<jbyteArray>(to->env->CallObjectMethod(to->object, method, array));
  to->env->DeleteLocalRef(array);
  if (reply == nullptr) return;
  if (!to->env->ExceptionCheck() && !read_into(to->env, reply, *answer)) throw_answer_too_long(to->env);
  to->env->DeleteLocalRef(reply);
}

}  // namespace kovra::client::java
