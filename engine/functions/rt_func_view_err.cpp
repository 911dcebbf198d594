/*
 * Serves the ERR items: the place of the last error, the text of an error number, and a library
 * call code fetched through an upcall. Until another target is installed, the upcall raises
 * UNIMPLEMENTED.
 */
#include "engine/core/rt_error.h"
#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_runtime.h"
#include "engine/functions/rt_func_view_args.h"

namespace kovra {

namespace {

int32_t no_library_calls() { rt_raise_kind(ek_unimplemented, kViewModule, __LINE__); }

}  // namespace

Upcall<int32_t()> rt_func_view_library_call_code{"view_library_call_code", no_library_calls};

const Value* rt_func_view_err_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  switch (a.item()) {
    case 1:
      a.expect(2, __LINE__);
      return rt_zerror_place();
    case 2: {
      a.expect(3, __LINE__);
      const char* text = rt_error_ansi_text(a.integer(2));
      // A number without a text comes back as null and is treated as an argument error, not as an
      // empty result.
      if (text == nullptr) a.fail(__LINE__);
      return rt_var_push_cstr(text);
    }
    case 3:
      a.expect(2, __LINE__);
      return rt_var_push_int(rt_func_view_library_call_code());
    default: a.fail(__LINE__);
  }
}

}  // namespace kovra
