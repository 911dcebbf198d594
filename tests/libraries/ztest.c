/* The $ZDLL test library: functions that return codes and results of every kind, fault,
 * and call each entry of the engine interface, leaving what they saw in locals of the
 * calling M code (zcode: the last interface code). */
#include <stdlib.h>

#include "tests/libraries/test_library.h"

typedef const kovra_value* const* args_t;

static void keep_code(const kovra_zdll_api* api, int32_t code) {
  kovra_value text = {0};
  append_number(&text, code);
  set_local(api, "zcode", &text);
}

/* Copies the string form of the value into zvalue. */
static void keep_value(const kovra_zdll_api* api, const kovra_value* value) {
  kovra_value text = {0};
  append_value(api, &text, value);
  set_local(api, "zvalue", &text);
}

/* "count|arg|arg..." in zseen; the sum of the first two as an int32. */
static int32_t Sum(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  kovra_value seen = {0};
  append_number(&seen, count);
  for (int32_t i = 0; i < count; ++i) {
    append_text(&seen, "|");
    append_value(api, &seen, args[i]);
  }
  set_local(api, "zseen", &seen);
  api->from_int(api->to_int(args[0]) + api->to_int(args[1]), result);
  return 0;
}

static int32_t Nothing(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)api, (void)result, (void)count, (void)args;
  return 0;
}

static int32_t Seven(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)api, (void)result, (void)count, (void)args;
  return 7;
}

static int32_t Crash(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)api, (void)result, (void)count, (void)args;
  fault();
  return 0;
}

static int32_t BadHeader(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)api, (void)count, (void)args;
  result->header = 0xFFFC;
  return 0;
}

/* 32767 bytes: "<" then "x"s, ">" at the end. */
static int32_t Big(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)api, (void)count, (void)args;
  memset(result->body, 'x', KOVRA_ZDLL_MAX_STRING);
  result->body[0] = '<';
  result->body[KOVRA_ZDLL_MAX_STRING - 1] = '>';
  result->header = KOVRA_ZDLL_MAX_STRING;
  return 0;
}

/* The texts before the interface: "ZDLL 1.32". */
static int32_t Name(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count, (void)args;
  put_text(result, kovra_zdll_api_name(api));
  append_text(result, " ");
  append_text(result, kovra_zdll_api_version(api));
  return 0;
}

static int32_t Exec(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)result, (void)count;
  keep_code(api, api->execute(args[0]));
  return 0;
}

/* The value also in zvalue, for when $ZDLL raises the error the evaluation recorded. */
static int32_t Eval(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count;
  keep_code(api, api->evaluate(args[0], result));
  keep_value(api, result);
  return 0;
}

/* local_get of "a" with 64 subscripts; of "1abc"; of zundef (its buffer in the result). */
static int32_t Get64(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count, (void)args;
  kovra_value one = {0};
  api->from_int(1, &one);
  const kovra_value* subscripts[64];
  for (int i = 0; i < 64; ++i) subscripts[i] = &one;
  keep_code(api, api->local_get("a", 64, subscripts, result));
  return 0;
}

static int32_t GetBadName(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count, (void)args;
  keep_code(api, api->local_get("1abc", 0, NULL, result));
  return 0;
}

static int32_t GetUndefined(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count, (void)args;
  keep_code(api, api->local_get("zundef", 0, NULL, result));
  return 0;
}

static int32_t SetBadHeader(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)result, (void)count, (void)args;
  kovra_value bad = {0};
  bad.header = 0xFFFC;
  keep_code(api, api->local_set("a", 0, NULL, &bad));
  return 0;
}

/* global_get of ^name in the namespace, with the string subscripts that follow. */
static int32_t GlobalGet(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  char name[KOVRA_ZDLL_RESULT_SIZE], nspace[KOVRA_ZDLL_RESULT_SIZE];
  text_of(api, args[0], name, sizeof name);
  text_of(api, args[1], nspace, sizeof nspace);
  const int32_t subscript_count = count - 2;
  kovra_value* subscripts = calloc((size_t)subscript_count + 1, sizeof(kovra_value));
  const kovra_value** pointers = calloc((size_t)subscript_count + 1, sizeof(kovra_value*));
  for (int32_t i = 0; i < subscript_count; ++i) {
    append_value(api, &subscripts[i], args[i + 2]);
    pointers[i] = &subscripts[i];
  }
  keep_code(api, api->global_get(name, nspace, subscript_count, pointers, result));
  free(pointers);
  free(subscripts);
  return 0;
}

/* $ORDER of local o(subscript) with the direction given. */
static int32_t Order(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count;
  keep_code(api, api->local_order("o", 1, &args[1], api->to_int(args[0]), result));
  return 0;
}

static int32_t SetTest(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count;
  api->from_int(api->set_test(api->to_int(args[0])), result);
  return 0;
}

static int32_t CallFunction(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  char reference[KOVRA_ZDLL_RESULT_SIZE];
  text_of(api, args[0], reference, sizeof reference);
  keep_code(api, api->call_function(reference, count - 1, args + 1, result));
  return 0;
}

static int32_t CallRoutine(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)result;
  char reference[KOVRA_ZDLL_RESULT_SIZE];
  text_of(api, args[0], reference, sizeof reference);
  keep_code(api, api->call_routine(reference, count - 1, args + 1));
  return 0;
}

/* Runs the code, then reads $ZERROR through get_error, also into zvalue. */
static int32_t GetError(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count;
  keep_code(api, api->execute(args[0]));
  api->get_error(result);
  keep_value(api, result);
  return 0;
}

static int32_t FromIntNull(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)result, (void)count, (void)args;
  api->from_int(5, NULL);
  api->from_double(5.5, NULL);
  api->from_int64(5, NULL);
  return 0;
}

/* Lets the engine run the code (which may unload this very library), then returns
 * through its own code. */
static int32_t RunThenReturn(const kovra_zdll_api* api, kovra_value* result, int32_t count, args_t args) {
  (void)count;
  keep_code(api, api->execute(args[0]));
  put_text(result, "back");
  return 0;
}

static const kovra_zdll_function_row table[] = {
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
    {NULL, NULL},
};

const kovra_zdll_function_row* ZDLL(void) { return table; }
