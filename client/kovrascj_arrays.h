// Java byte arrays and the client library's counted strings: arguments copied in with
// their length checked, results copied out only where they fit.
#pragma once

#include <jni.h>

#include <memory>

#include "client/kovrasc.h"

namespace kovra::client::java {

// The array as a counted string (on the heap: a counted string is 32 KB); null when the
// array is null or longer than a counted string holds.
std::unique_ptr<_KOVRASTR> counted_argument(JNIEnv* env, jbyteArray array);

// Two arguments at once: both, or neither when one of them is refused.
bool counted_arguments(JNIEnv* env, jbyteArray first, jbyteArray second, std::unique_ptr<_KOVRASTR>& first_out,
                       std::unique_ptr<_KOVRASTR>& second_out);

// A new counted string of length 0.
std::unique_ptr<_KOVRASTR> counted_result();

// Copies the result into the start of `out`: its length, or -1 with `out` untouched when
// `out` is null or shorter than the result.
jint copy_out(JNIEnv* env, const _KOVRASTR& result, jbyteArray out);

// A new array holding the counted string's bytes; null with an exception pending when the
// virtual machine has no room.
jbyteArray new_array(JNIEnv* env, const _KOVRASTR& bytes);

// Reads `array` into `counted` when it fits: false (and `counted` untouched) when not.
bool read_into(JNIEnv* env, jbyteArray array, _KOVRASTR& counted);

}  // namespace kovra::client::java
