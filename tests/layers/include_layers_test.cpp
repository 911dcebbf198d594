/*
 * Holds the source tree to its layer tables. A table is read into a list of layers, with faults of
 * the table itself gathered apart, and the includes of the files under a top folder are then
 * checked against that list. Two tests run on the real sources and expect no fault; the other two
 * run on a small fixture with known faults, to show that the checker does find them. The sources
 * are read from KOVRA_SOURCE_DIR when the tests run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/include_layers.h"
#include "tests/support/scratch_folder.h"

namespace kovra::test {
namespace {

// Puts one fault on a line and gives "" for none, so a failed comparison with "" prints the faults
// themselves.
std::string faults_text(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults) text += fault + "\n";
  return text;
}

TEST(IncludeLayers, EveryIncludeStaysInItsLayerOrGoesDown) {
  const std::filesystem::path top = KOVRA_SOURCE_DIR;
  std::vector<std::string> table_faults;
  const std::vector<Layer> table = read_layer_table(top / "layers.txt", table_faults);
  EXPECT_EQ(faults_text(table_faults), "");
  // A lower bound, so layers can be added without touching the test, while a table read as empty
  // or cut short stops it here.
  ASSERT_GE(table.size(), 9u);
  EXPECT_EQ(faults_text(include_layer_faults(top, table)), "");
  EXPECT_EQ(faults_text(unlayered_folders(top, table, {"tests", "bench"})), "")
      << "every folder of the system's sources is a layer or inside one";
}

TEST(IncludeLayers, AnUpwardIncludeAndAnUnorderedTableAreFound) {
  const std::filesystem::path top = std::filesystem::path(KOVRA_SOURCE_DIR) / "tests/layers/fixture";
  std::vector<std::string> table_faults;
  const std::vector<Layer> table = read_layer_table(top / "layers.txt", table_faults);
  EXPECT_TRUE(table_faults.empty());
  // Compares the whole list, so a false fault fails the test just as a missed one does.
  EXPECT_EQ(include_layer_faults(top, table), std::vector<std::string>{"low/low.h: includes \"high/high.h\""})
      << "the lower layer's header reaches up; the higher layer's include of it and the "
         "lower layer's own include are allowed, a system include is not checked";

  EXPECT_EQ(unlayered_folders(top, table, {}), std::vector<std::string>{"stray"})
      << "a folder outside the table would escape the include check";

  const test::ScratchFolder scratch;
  const std::string unordered = scratch / "unordered_layers.txt";
  {
    // The inner block closes the stream, so the text is written out before the table is read back.
    std::ofstream out(unordered);
    // Lower layers come first in a table; here "high" names "low" before the line that defines it,
    // which is the one fault expected.
    out << "high: low\nlow:\n";
  }
  read_layer_table(unordered, table_faults);
  ASSERT_EQ(table_faults.size(), 1u);
  EXPECT_NE(table_faults[0].find("high names low"), std::string::npos) << table_faults[0];
}

// The storage layer's parts (its subfolders, and the modules that stand above their
// folder) in their own order: a part includes only those below it, and every file of the
// layer lies in a part.
TEST(IncludeLayers, EveryStorageIncludeStaysInItsPartOrGoesDown) {
  const std::filesystem::path top = KOVRA_SOURCE_DIR;
  std::vector<std::string> table_faults;
  const std::vector<Layer> parts = read_layer_table(top / "engine/storage/layers.txt", table_faults);
  EXPECT_EQ(faults_text(table_faults), "");
  ASSERT_GE(parts.size(), 8u);
  EXPECT_EQ(faults_text(include_layer_faults(top, parts)), "");

  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top / "engine/storage")) {
    // Made relative to the top folder and written with forward slashes, the form in which layer_of
    // is given its paths.
    const std::string file = std::filesystem::relative(entry.path(), top).generic_string();
    const std::string extension = entry.path().extension().string();
    // layer_of returns null for a file in no part. Other extensions are passed over, so the table
    // layers.txt is not reported itself.
    if ((extension == ".h" || extension == ".cpp") && !layer_of(file, parts)) outside.push_back(file);
  }
  EXPECT_EQ(faults_text(outside), "") << "files of the storage layer in no part of its table";
}

TEST(IncludeLayers, AModuleStandsAboveItsFolder) {
  const std::filesystem::path top = std::filesystem::path(KOVRA_SOURCE_DIR) / "tests/layers/fixture";
  std::vector<std::string> table_faults;
  const std::vector<Layer> parts = read_layer_table(top / "parts.txt", table_faults);
  EXPECT_TRUE(table_faults.empty());
  EXPECT_EQ(include_layer_faults(top, parts), std::vector<std::string>{"low/low_base.cpp: includes \"low/low_top.h\""})
      << "the module's own files (low_top.h, low_top_more.cpp) may include the folder below it; "
         "the folder's low_base.cpp may not include the module";
  ASSERT_NE(layer_of("low/low_top_more.cpp", parts), nullptr);
  EXPECT_EQ(layer_of("low/low_top_more.cpp", parts)->folder, "low/low_top");
  // "low_topper" begins with "low_top" but goes on with a letter, so it falls back to the folder
  // "low"; "low_top_more" goes on with an underscore and belongs to the module.
  ASSERT_NE(layer_of("low/low_topper.cpp", parts), nullptr);
  EXPECT_EQ(layer_of("low/low_topper.cpp", parts)->folder, "low") << "a longer name is another module";
}

}  // namespace
}  // namespace kovra::test
