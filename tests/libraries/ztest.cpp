// The $ZDLL test library: functions that return codes and results of every kind, fault,
// and call each entry of the engine interface, leaving what they saw in locals of the
// calling M code (zcode: the last interface code).
#include <string>
#include <vector>

#include "tests/libraries/test_library.h"

namespace {

using namespace ztest;

using Args = const kovra_value* const*;

void keep_code(const kovra_zdll_api* api, int32_t code) { set_local(api, "zcode", std::to_string(code)); }

// "count|arg|arg..." in zseen; the sum of the first two as an int32.
int32_t Sum(const kovra_zdll_api* api, kovra_value* result, int32_t count, Args args) {
  std::string seen = std::to_string(count);
  for (int32_t i = 0; i < count; ++i) seen += "|" + text_of(api, args[i]);
  set_local(api, "zseen", seen);
  api->from_int(api->to_int(args[0]) + api->to_int(args[1]), result);
  return 0;
}

int32_t Nothing(const kovra_zdll_api*, kovra_value*, int32_t, Args) { return 0; }
int32_t Seven(const kovra_zdll_api*, kovra_value*, int32_t, Args) { return 7; }

int32_t Crash(const kovra_zdll_api*, kovra_value*, int32_t, Args) {
  fault();
  return 0;
}

int32_t BadHeader(const kovra_zdll_api*, kovra_value* result, int32_t, Args) {
  result->header = 0xFFFC;
  return 0;
}

// 32767 bytes: "<" then "x"s, ">" at the end.
int32_t Big(const kovra_zdll_api*, kovra_value* result, int32_t, Args) {
  std::string text(KOVRA_ZDLL_MAX_STRING, 'x');
  text.front() = '<';
  text.back() = '>';
  put_string(result, text);
  return 0;
}

// The texts before the interface: "ZDLL 1.32".
int32_t Name(const kovra_zdll_api* api, kovra_value* result, int32_t, Args) {
  put_string(result, std::string(kovra_zdll_api_name(api)) + " " + kovra_zdll_api_version(api));
  return 0;
}

int32_t Exec(const kovra_zdll_api* api, kovra_value*, int32_t, Args args) {
  keep_code(api, api->execute(args[0]));
  return 0;
}

// The value also in zvalue, for when $ZDLL raises the error the evaluation recorded.
int32_t Eval(const kovra_zdll_api* api, kovra_value* result, int32_t, Args args) {
  keep_code(api, api->evaluate(args[0], result));
  set_local(api, "zvalue", text_of(api, result));
  return 0;
}

// local_get of "a" with 64 subscripts; of "1abc"; of zundef (its buffer in the result).
int32_t Get64(const kovra_zdll_api* api, kovra_value* result, int32_t, Args) {
  Buffer one;
  api->from_int(1, one.value());
  std::vector<const kovra_value*> subscripts(64, one.value());
  keep_code(api, api->local_get("a", 64, subscripts.data(), result));
  return 0;
}

int32_t GetBadName(const kovra_zdll_api* api, kovra_value* result, int32_t, Args) {
  keep_code(api, api->local_get("1abc", 0, nullptr, result));
  return 0;
}

int32_t GetUndefined(const kovra_zdll_api* api, kovra_value* result, int32_t, Args) {
  keep_code(api, api->local_get("zundef", 0, nullptr, result));
  return 0;
}

int32_t SetBadHeader(const kovra_zdll_api* api, kovra_value*, int32_t, Args) {
  Buffer bad;
  bad.value()->header = 0xFFFC;
  keep_code(api, api->local_set("a", 0, nullptr, bad.value()));
  return 0;
}

// global_get of ^name in the namespace, with the string subscripts that follow.
int32_t GlobalGet(const kovra_zdll_api* api, kovra_value* result, int32_t count, Args args) {
  const std::string name = text_of(api, args[0]), nspace = text_of(api, args[1]);
  std::vector<Buffer> subscripts(std::size_t(count - 2));
  std::vector<const kovra_value*> pointers;
  for (int32_t i = 2; i < count; ++i) {
    put_string(subscripts[std::size_t(i - 2)].value(), text_of(api, args[i]));
    pointers.push_back(subscripts[std::size_t(i - 2)].value());
  }
  keep_code(api, api->global_get(name.c_str(), nspace.c_str(), count - 2, pointers.data(), result));
  return 0;
}

// $ORDER of local o(subscript) with the direction given.
int32_t Order(const kovra_zdll_api* api, kovra_value* result, int32_t, Args args) {
  keep_code(api, api->local_order("o", 1, &args[1], api->to_int(args[0]), result));
  return 0;
}

int32_t SetTest(const kovra_zdll_api* api, kovra_value* result, int32_t, Args args) {
  api->from_int(api->set_test(api->to_int(args[0])), result);
  return 0;
}

int32_t CallFunction(const kovra_zdll_api* api, kovra_value* result, int32_t count, Args args) {
  const std::string reference = text_of(api, args[0]);
  keep_code(api, api->call_function(reference.c_str(), count - 1, args + 1, result));
  return 0;
}

int32_t CallRoutine(const kovra_zdll_api* api, kovra_value*, int32_t count, Args args) {
  const std::string reference = text_of(api, args[0]);
  keep_code(api, api->call_routine(reference.c_str(), count - 1, args + 1));
  return 0;
}

// Runs the code, then reads $ZERROR through get_error, also into zvalue.
int32_t GetError(const kovra_zdll_api* api, kovra_value* result, int32_t, Args args) {
  keep_code(api, api->execute(args[0]));
  api->get_error(result);
  set_local(api, "zvalue", text_of(api, result));
  return 0;
}

int32_t FromIntNull(const kovra_zdll_api* api, kovra_value*, int32_t, Args) {
  api->from_int(5, nullptr);
  api->from_double(5.5, nullptr);
  api->from_int64(5, nullptr);
  return 0;
}

// Lets the engine run the code (which may unload this very library), then returns
// through its own code.
int32_t RunThenReturn(const kovra_zdll_api* api, kovra_value* result, int32_t, Args args) {
  keep_code(api, api->execute(args[0]));
  put_string(result, "back");
  return 0;
}

const kovra_zdll_function_row kTable[] = {
    {Sum, "Sum"},
    {Nothing, "Nothing"},
    {Seven, "Seven"},
    {Crash, "Crash"},
    {BadHeader, "BadHeader"},
    {Big, "Big"},
    {Name, "Name"},
    {Exec, "Exec"},
    {Eval, "Eval"},
    {Get64, "Get64"},
    {GetBadName, "GetBadName"},
    {GetUndefined, "GetUndefined"},
    {SetBadHeader, "SetBadHeader"},
    {GlobalGet, "GlobalGet"},
    {Order, "Order"},
    {SetTest, "SetTest"},
    {CallFunction, "CallFunction"},
    {CallRoutine, "CallRoutine"},
    {GetError, "GetError"},
    {FromIntNull, "FromIntNull"},
    {RunThenReturn, "RunThenReturn"},
    {nullptr, nullptr},
};

}  // namespace

extern "C" const kovra_zdll_function_row* ZDLL(void) { return kTable; }
