#include "engine/devices/rt_dev_tcp.h"

#include "engine/core/rt_error.h"

namespace kovra {

namespace {

constexpr int kLineNoTcpDevice = 2210;

}  // namespace

int rt_dev_tcp_take_data_socket(const Value* name) {
  rt_raise_kind(ek_function, "rt_dev_tcp", kLineNoTcpDevice, name);
}

}  // namespace kovra
