// The parent's half of the JOB stream in-process: the name list's check, and the locals
// the feeder writes for a list, read back pair by pair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/process/rt_job.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using JobStreamTest = LocalTest;

TEST_F(JobStreamTest, NameListsAreCheckedWhole) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyzabcdetailnamex";
  const struct {
    std::string list;
    bool accepted;
  } cases[] = {
      {"x", true},         {"%a,b1,Zz9", true}, {forty, true},        {forty + ",x", true},
      {"", false},         {"a,,b", false},     {",a", false},        {"a,", false},
      {"a b", false},      {"1a", false},       {"a,%", true},        {"a%b", false},
      {"a,b(1)", false},   {"^g", false},
  };
  for (const auto& c : cases) {
    const std::string outcome = raised([&] { rt_job_check_names(str(c.list)); });
    EXPECT_EQ(outcome, c.accepted ? "no error" : "JOB ,ZJOB, rt_job*289") << "\"" << c.list << "\"";
  }
}

// The pairs of a fed stream: each reference text with its value shown, up to the end
// marker, which must end the stream.
std::vector<std::pair<std::string, std::string>> fed_pairs(const std::string& stream) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  for (;;) {
    const Value* text = rt_var_at(reinterpret_cast<const unsigned char*>(stream.data() + at));
    if (rt_var_header(text) == 0xFFFB) {
      EXPECT_EQ(at + 2, stream.size()) << "the end marker ends the stream";
      return pairs;
    }
    at += rt_var_size(text);
    const Value* value = rt_var_at(reinterpret_cast<const unsigned char*>(stream.data() + at));
    at += rt_var_size(value);
    pairs.emplace_back(std::string(rt_var_string_view(text)), show(value));
  }
}

TEST_F(JobStreamTest, FeederWritesTopValueThenNodesInQueryOrder) {
  const std::string name31 = "abcdefghijklmnopqrstuvwxyzabcde";
  set("x", "i:1");
  set("x(2,\"b\")", "s:z");
  set("x(1)", "d:1.5");
  set("y(\"k\")", "s:v");  // no value at its top node
  set(name31, "s:long");
  set("tailnamex", "s:never");  // what the tail of a 40-character name would name
  std::string stream;
  rt_job_feed_child(stream, str("x,y," + name31 + "tailnamex,none"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x", "i:1"}, {"x(1)", "d:1.5"}, {"x(2,\"b\")", "s:z"}, {"y(\"k\")", "s:v"}, {name31, "s:long"},
  };
  EXPECT_EQ(fed_pairs(stream), expected);

  std::string alone;
  rt_job_feed_child(alone, nullptr);
  EXPECT_EQ(alone, std::string("\xFB\xFF", 2)) << "without a list only the end marker";
}

}  // namespace
}  // namespace kovra::test
