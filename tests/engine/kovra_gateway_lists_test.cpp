// The gateway's TMList and the engine's list functions read each other's lists: run by
// the real program on a test instance. Their bytes differ (the engine writes decimals
// with the smallest exponent and negatives in their fewest bytes too, but in other
// forms), so only the values are compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/line_cases.h"
#include "webgateway/wa_mlist.h"

namespace kovra::test {
namespace {

// An M expression for any bytes, short enough for one line: long runs of one byte as
// $TR($J("",n)," ",$C(b)), other bytes in $C groups, joined by "_".
std::string m_bytes(const std::string& bytes) {
  if (bytes.empty()) return "\"\"";
  std::vector<std::string> parts;
  std::string group;
  const auto end_group = [&] {
    if (!group.empty()) parts.push_back("$C(" + group + ")");
    group.clear();
  };
  for (size_t at = 0; at < bytes.size();) {
    size_t run = 1;
    while (at + run < bytes.size() && bytes[at + run] == bytes[at]) ++run;
    const std::string code = std::to_string(uint8_t(bytes[at]));
    if (run >= 8) {
      end_group();
      parts.push_back("$TR($J(\"\"," + std::to_string(run) + "),\" \",$C(" + code + "))");
    } else {
      for (size_t i = 0; i < run; ++i) group += (group.empty() ? "" : ",") + code;
    }
    at += run;
  }
  end_group();
  std::string expression;
  for (const std::string& part : parts) expression += (expression.empty() ? "" : "_") + part;
  return expression;
}

// M code that writes the codes of the bytes of `value`, each followed by ",".
std::string m_write_codes(const std::string& value) { return "F j=1:1:$L(" + value + ") W $A(" + value + ",j),\",\""; }

// The bytes whose codes the engine wrote.
std::string from_codes(const std::string& codes) {
  std::string bytes;
  size_t start = 0;
  for (size_t comma; (comma = codes.find(',', start)) != std::string::npos; start = comma + 1) {
    bytes += char(std::stoi(codes.substr(start, comma - start)));
  }
  return bytes;
}

TEST_F(EngineTest, EngineReadsGatewayLists) {
  const std::vector<std::string> strings = {"", std::string(253, 'x'), std::string(254, 'y'), std::string("a\0\"b", 4)};
  const std::vector<int64_t> integers = {-2, 200, 0, -1, -130, 256};
  TMList list;
  std::vector<std::string> expected;
  for (const std::string& s : strings) {
    list.SetAllList(list.data() + TMList::MakeStringList(s));
    expected.push_back(s);
  }
  for (const int64_t v : integers) {
    list.SetAllList(list.data() + TMList::MakeIntList(v));
    expected.push_back(std::to_string(v));
  }
  list.SetAllList(list.data() + std::string("\x03\x05\x7e", 3) + list.MakeFloatList(1.5) + list.MakeFloatList(-2.5));
  expected.insert(expected.end(), {"-130", "1.5", "-2.5"});

  // The count, then "|" and the codes of each element's value.
  const std::string out =
      x_output("S l=" + m_bytes(list.data()) + " W $LL(l) F i=1:1:$LL(l) S v=$LI(l,i) W \"|\" " + m_write_codes("v"));
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t bar; (bar = out.find('|', start)) != std::string::npos; start = bar + 1) {
    values.push_back(out.substr(start, bar - start));
  }
  values.push_back(out.substr(start));
  ASSERT_FALSE(values.empty()) << out;
  EXPECT_EQ(values[0], std::to_string(expected.size()));
  ASSERT_EQ(values.size(), expected.size() + 1) << out;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(from_codes(values[i + 1]), expected[i]) << "element " << i + 1;
    EXPECT_EQ(list.GetList(int32_t(i + 1)), expected[i]) << "element " << i + 1;
  }
}

TEST_F(EngineTest, GatewayReadsEngineLists) {
  const std::string codes = x_output("S l=$LB(\"a\",\"\",5,-130,1.5,\"x\"_$C(0)_\"y\") " + m_write_codes("l"));
  TMList list;
  list.SetAllList(from_codes(codes));
  ASSERT_EQ(list.GetLength(), 6) << codes;
  const std::vector<std::string> expected = {"a", "", "5", "-130", "1.5", std::string("x\0y", 3)};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list.GetList(int32_t(i + 1)), expected[i]) << i + 1;
  // The same values in other bytes than TMList writes.
  EXPECT_EQ(x_output("W $LB(1.5)=$C(4,6,255,15),$LB(-130)=$C(4,5,126,255)"), "11");
}

}  // namespace
}  // namespace kovra::test
