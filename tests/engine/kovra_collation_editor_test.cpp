// A collation file written by the collation editor's document, loaded by a fresh test
// instance and used by the real program to order subscripts.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_io.h"
#include "tests/engine/line_cases.h"
#include "tools/collation_editor/ce_collation_doc.h"

namespace kovra::test {
namespace {

const char* const kSwapOrderLine = "K ^X S ^X(\"a\")=1,^X(\"A\")=1 W $O(^X(\"\"))";

// "a" and "A" exchanged in the sort order of the locale SWAP.
struct SwappedCollationTest : EngineTest {
  void SetUp() override {
    const std::string path = test_installation().home + "nat/SWAP.N";
    int error = 0;
    ASSERT_TRUE(platform_file_make_folders(path, error));
    CollationDoc doc;
    doc.exchange_positions('A', 'a');
    std::string message;
    ASSERT_TRUE(doc.save(path, message)) << message;
    start_instance("Locale=SWAP\r\n");
  }
};

TEST_F(SwappedCollationTest, TheEditorsFileOrdersTheInstancesSubscripts) { EXPECT_EQ(x_output(kSwapOrderLine), "a"); }

TEST_F(EngineTest, TheBuiltinCollationSortsCapitalsFirst) { EXPECT_EQ(x_output(kSwapOrderLine), "A"); }

}  // namespace
}  // namespace kovra::test
