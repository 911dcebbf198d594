/*
 * Serves the DEV items by checking the argument count and calling the device layer, whose values
 * mostly pass straight back as the result. Several items work on the current device when no
 * further argument is given and on a named one otherwise. An unknown item or a wrong count raises
 * FUNCTION under the dispatcher's module name.
 */
#include <string>

#include "engine/core/rt_counted_name.h"
#include "engine/devices/rt_dev.h"
#include "engine/devices/rt_dev_com.h"
#include "engine/devices/rt_dev_con.h"
#include "engine/devices/rt_dev_file.h"
#include "engine/devices/rt_dev_tcp.h"
#include "engine/devices/rt_dev_tcp_peer.h"
#include "engine/functions/rt_func_view_areas.h"
#include "engine/functions/rt_func_view_args.h"

namespace kovra {

namespace {

// An item of the current device (n = 2) or of the named one (n = 3).
const Value* current_or_named(const ViewArgs& a, const Value* (*current)(), const Value* (*named)(const Value*)) {
  // $VIEW("DEV",1) has two arguments and takes the first function; a third argument goes to the
  // second as the device.
  a.expect(2, 3, __LINE__);
  return a.count() == 2 ? current() : named(a.at(2));
}

const Value* mnemonic_space(const ViewArgs& a) {
  a.expect(3, __LINE__);
  const DeviceRecord* device = rt_dev_find(a.at(2));
  // An unknown device must stop here, as the record is read on the next line.
  if (device == nullptr) a.fail(__LINE__);
  return rt_func_view_text_result(rt_counted_name(device->mnemonic_space));
}

// Passes null for the device, and gives the call the shape without arguments that current_or_named
// needs.
const Value* current_file_position() { return rt_dev_file_position(nullptr); }

}  // namespace

const Value* rt_func_view_dev_area(std::span<const Value* const> args, ExecContext&) {
  const ViewArgs a(args, kViewModule);
  // Reading the item needs no count check here, since the dispatcher requires two arguments for
  // DEV.
  switch (a.item()) {
    case 1: return current_or_named(a, rt_dev_tcp_socket, rt_dev_tcp_socket_of);
    case 2: return current_or_named(a, rt_dev_tcp_data_socket, rt_dev_tcp_data_socket_of);
    case 3: a.expect(3, __LINE__); return rt_dev_tcp_peer_host(a.at(2));
    case 4: a.expect(3, __LINE__); return rt_dev_tcp_peer_address(a.at(2));
    case 5: a.expect(3, 4, __LINE__); return rt_dev_com_wait_event(a.at(2), a.count() == 4 ? a.at(3) : nullptr);
    case 6: a.expect(3, __LINE__); return rt_dev_com_escape(a.at(2));
    case 7: a.expect(2, __LINE__); return rt_dev_com_modem_status();
    case 8: return current_or_named(a, current_file_position, rt_dev_file_position);
    case 9: return mnemonic_space(a);
    case 10: a.expect(2, __LINE__); return rt_func_view_text_result(rt_dev_con_buffer_size());
    case 11: a.expect(2, __LINE__); return rt_dev_tcp_peer_served();
    default: a.fail(__LINE__);
  }
}

}  // namespace kovra
