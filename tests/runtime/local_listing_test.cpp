// The listing of the visible local variables (argumentless WRITE and ZWRITE).
#include <string>

#include "engine/devices/rt_dev.h"
#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using LocalListing = LocalTest;

TEST_F(LocalListing, EveryVisibleNodeAsReferenceAndValue) {
  set("%", "i:-3");
  set("A", "i:1");
  set("A(1)", "s:x\"y");
  set("A(\"s\",2)", "d:2.5");
  set("B", "s:12");
  set("C(1)", "i:1");
  set("D", "I:10000000000");
  set("E", "s:");
  set("H", "i:1");
  push(fk_do);
  kvr_local_bind_by_ref(str("A"), str("F"));
  kvr_local_new(ref("H"), -1, false);  // hidden: not listed
  RecordingDevice device;
  device.make_principal();
  rt_dev_write_string(str("prompt>"));
  kvr_local_write_all();
  // Strings between quotes as they are, numbers canonic, the formal under its own name.
  EXPECT_EQ(device.output,
            "prompt>\n%=-3\nA=1\nA(1)=\"x\"y\"\nA(\"s\",2)=2.5\nB=\"12\"\nC(1)=1\nD=10000000000\nE=\"\"\nF=1\n"
            "F(1)=\"x\"y\"\nF(\"s\",2)=2.5\n");
}

TEST_F(LocalListing, NothingToListWritesNothing) {
  set("A", "i:1");
  push(fk_do);
  kvr_local_new(ref("A"), -1, false);
  RecordingDevice device;
  device.make_principal();
  rt_dev_write_string(str("prompt>"));
  kvr_local_write_all();
  EXPECT_EQ(device.output, "prompt>");
}

}  // namespace
}  // namespace kovra::test
