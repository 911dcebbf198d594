// The printer's page keywords as the IPP attributes of its job.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/devices/rt_dev_prn_page.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using test::make;

struct PrinterPageTest : testing::Test {
  void SetUp() override { rt_var_stack_reset(); }
  void TearDown() override { rt_var_stack_reset(); }
};

// The attributes as "name=value" texts, in the order they were added.
std::string attributes_of(const std::vector<std::pair<const char*, const char*>>& keywords) {
  std::vector<DeviceParam> list;
  for (const auto& [keyword, value] : keywords)
    list.push_back({keyword != nullptr ? make(keyword) : nullptr, value != nullptr ? make(value) : nullptr});
  PrintJob job;
  rt_dev_prn_page_attributes(list.data(), int(list.size()), job);
  std::string shown;
  for (const auto& [name, value] : job.attributes) shown += (shown.empty() ? "" : " ") + name + "=" + value;
  return shown;
}

TEST_F(PrinterPageTest, KeywordsBecomeAttributesOfTheJob) {
  const struct {
    std::vector<std::pair<const char*, const char*>> keywords;
    std::string attributes;
  } cases[] = {
      {{}, ""},
      {{{"ORIENTATION", "PORTRAIT"}}, "orientation-requested=3"},
      {{{"orientation", "landscape"}}, "orientation-requested=4"},
      {{{"QUALITY", "HIGH"}}, "print-quality=5"},
      {{{"QUALITY", "Medium"}}, "print-quality=4"},
      {{{"QUALITY", "LOW"}}, "print-quality=3"},
      {{{"QUALITY", "draft"}}, "print-quality=3"},
      {{{"COLOR", "COLOR"}}, "print-color-mode=color"},
      {{{"COLOR", "monochrome"}}, "print-color-mode=monochrome"},
      {{{"DUPLEX", "SIMPLEX"}}, "sides=one-sided"},
      {{{"DUPLEX", "VERTICAL"}}, "sides=two-sided-long-edge"},
      {{{"DUPLEX", "horizontal"}}, "sides=two-sided-short-edge"},
      {{{"COPIES", "i:3"}}, "copies=3"},
      {{{"COPIES", "2.9"}}, "copies=2"},
      {{{"COPIES", "i:0"}}, "copies=1"},
      {{{"COPIES", "-5"}}, "copies=1"},
      {{{"COLLATE", "i:1"}}, "multiple-document-handling=separate-documents-collated-copies"},
      {{{"COLLATE", "0.5"}}, "multiple-document-handling=separate-documents-collated-copies"},
      {{{"COLLATE", "i:0"}}, "multiple-document-handling=separate-documents-uncollated-copies"},
      // A word the keyword does not know, a switch without a value, a word that is only
      // the start of one, and a value by position change nothing.
      {{{"QUALITY", "best"}, {"ORIENTATION", "LAND"}, {"COLOR", nullptr}, {nullptr, "LANDSCAPE"}}, ""},
      {{{"DUPLEX", "VERTICAL"}, {"COPIES", "i:2"}, {"ORIENTATION", "LANDSCAPE"}},
       "orientation-requested=4 sides=two-sided-long-edge copies=2"},
  };
  for (const auto& c : cases) {
    std::string given;
    for (const auto& [k, v] : c.keywords) given += std::string(k ? k : "") + "=" + (v ? v : "") + " ";
    EXPECT_EQ(attributes_of(c.keywords), c.attributes) << given;
  }
}

}  // namespace
}  // namespace kovra
