/*
 * Hands word lists to kovra_read_args and checks the KovraArgs it returns, with no engine or
 * instance started. The tests go through read, which builds the argument array a program would get
 * at its start. They cover switches with their parameters, which maintenance run wins when several
 * are asked for, and the error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/program/kovra_main_args.h"

namespace kovra::test {
namespace {

// The array has no closing null pointer and its strings end with this call, so the parser must go
// by the count and the result must hold copies.
KovraArgs read(std::vector<std::string> words) {
  words.insert(words.begin(), "kovra");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return kovra_read_args(int(argv.size()), argv.data());
}

TEST(KovraArgs, SwitchesAndTheirParameters) {
  // -X and -STD stand for -x and -std here: case does not matter.
  const KovraArgs a = read({"-X", "W 1", "-h", "-STD", "-nspace", "USER", "-parent", "42"});
  EXPECT_EQ(a.x_texts, std::vector<std::string>{"W 1"});
  EXPECT_TRUE(a.halt_after_x);
  EXPECT_TRUE(a.std_mode);
  EXPECT_TRUE(a.nspace_given);
  EXPECT_EQ(a.nspace, "USER");
  EXPECT_EQ(a.parent, 42);
  EXPECT_EQ(a.maintenance, mr_none);

  const std::string long_x(3000, 'w');
  EXPECT_EQ(read({"-x", long_x}).x_texts.at(0).size(), 3000u) << "kept whole, so that it can be refused whole";
  EXPECT_EQ(read({"-x", "W 1", "-X", "@f.m", "-h", "-x", "W 2"}).x_texts,
            (std::vector<std::string>{"W 1", "@f.m", "W 2"}))
      << "every -x, in the order given";
}

// Of -init and -rollback the later wins, but -clear beats -init in either order. Its number ends
// at the first non-digit (12abc gives 12) and is capped at 2147483647.
TEST(KovraArgs, MaintenanceRuns) {
  const struct {
    std::vector<std::string> words;
    MaintenanceRun run;
    int32_t clear_pid;
  } cases[] = {
      {{"-init", "-rollback"}, mr_rollback, 0},
      {{"-rollback", "-init"}, mr_init, 0},
      {{"-clear", "123", "-init"}, mr_clear, 123},
      {{"-init", "-clear", "77"}, mr_clear, 77},
      {{"-clear", "12abc"}, mr_clear, 12},
      {{"-clear", "abc"}, mr_clear, 0},
      {{"-clear", "-9"}, mr_clear, -9},
      {{"-clear", "99999999999"}, mr_clear, 2147483647},
  };
  for (const auto& c : cases) {
    const KovraArgs a = read(c.words);
    EXPECT_EQ(a.maintenance, c.run) << c.words[0];
    EXPECT_EQ(a.clear_pid, c.clear_pid) << c.words[0];
  }
}

TEST(KovraArgs, UnknownSwitchesAndMissingParametersAreErrors) {
  // Reading goes on after an unknown switch, so errors gather in word order.
  const KovraArgs a = read({"-bogus", "--help", "-x"});
  EXPECT_TRUE(a.x_texts.empty());
  EXPECT_EQ(a.errors, (std::vector<std::string>{"Unknown switch -bogus", "Unknown switch --help",
                                                "Switch parameter for -x not found"}));
  EXPECT_TRUE(read({"-x", "W 1", "-h"}).errors.empty());

  const KovraArgs ignored = read({"-std", "-ignore", "-other", "-h"});
  EXPECT_TRUE(ignored.std_mode);
  EXPECT_FALSE(ignored.halt_after_x) << "nothing after -ignore counts";
  EXPECT_TRUE(ignored.errors.empty());
}

}  // namespace
}  // namespace kovra::test
