/*
 * Moves bytes between Java arrays and the client library's counted strings, checking that they fit
 * before writing into a buffer of fixed size. Arguments go through counted_argument, which makes
 * an empty string and lets read_into fill it. Results leave through copy_out into the caller's
 * array, or through new_array into one made to their length.
 */
#include "client/kovrascj_arrays.h"

namespace kovra::client::java {

namespace {

inline constexpr jsize kCountedRoom = jsize(sizeof(_KOVRASTR::data));

}  // namespace

bool read_into(JNIEnv* env, jbyteArray array, _KOVRASTR& counted) {
  if (array == nullptr) return false;
  const jsize length = env->GetArrayLength(array);
  if (length > kCountedRoom) return false;
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(counted.data));
  // The room check above bounds the length before this narrowing: a full string of 32768 bytes
  // fits in 16 unsigned bits, though not in 16 signed ones.
  counted.length = uint16_t(length);
  return true;
}

std::unique_ptr<_KOVRASTR> counted_result() {
  auto counted = std::make_unique<_KOVRASTR>();
  counted->length = 0;
  return counted;
}

std::unique_ptr<_KOVRASTR> counted_argument(JNIEnv* env, jbyteArray array) {
  auto counted = counted_result();
  if (!read_into(env, array, *counted)) return nullptr;
  return counted;
}

bool counted_arguments(JNIEnv* env, jbyteArray first, jbyteArray second, std::unique_ptr<_KOVRASTR>& first_out,
                       std::unique_ptr<_KOVRASTR>& second_out) {
  first_out = counted_argument(env, first);
  second_out = counted_argument(env, second);
  return first_out != nullptr && second_out != nullptr;
}

jint copy_out(JNIEnv* env, const _KOVRASTR& result, jbyteArray out) {
  if (out == nullptr || env->GetArrayLength(out) < jsize(result.length)) return -1;
  env->SetByteArrayRegion(out, 0, jsize(result.length), reinterpret_cast<const jbyte*>(result.data));
  return jint(result.length);
}

jbyteArray new_array(JNIEnv* env, const _KOVRASTR& bytes) {
  jbyteArray array = env->NewByteArray(jsize(bytes.length));
  if (array != nullptr)
    env->SetByteArrayRegion(array, 0, jsize(bytes.length), reinterpret_cast<const jbyte*>(bytes.data));
  return array;
}

}  // namespace kovra::client::java
