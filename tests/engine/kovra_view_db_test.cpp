// $VIEW's DB area run by the real program on a test instance: its argument checks, raw
// blocks and their checksums (damaged ones too), the databases' sizes and switches, and
// block export files carried there and back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/db_check.h"
#include "engine/storage/files/db_config_local.h"
#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line run behind a trap that writes the error's mnemonic.
std::string error_word_after(const std::string& line) { return behind_trap("W $P($ZE,\" \",1)", line); }

struct ViewDbTest : EngineTest {
  // Not the default databases: USER may grow to 3 MB.
  void SetUp() override { start_instance("", "", storage(false)); }

  static StorageOptions storage(bool keep_files) {
    StorageOptions options = default_storage();
    options.databases[0].limits_mb = {3};
    options.keep_files = keep_files;
    return options;
  }

  // The instance stopped, one byte of the block flipped in USER's data file, started again.
  void damage_block_while_stopped(uint64_t block) {
    stop_instance();
    std::fstream file(storage_extent_path("USER", 0), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(block * 8192 + 100));
    const char byte = char(file.get() ^ 0x5A);
    file.seekp(std::streamoff(block * 8192 + 100));
    file.put(byte);
    file.close();
    start_instance("", "", storage(true));
  }

  static std::string path(const std::string& name) { return quoted(test_installation().home + name); }

  static void expect_pool_unpinned() {
    const CheckReport pool = db_check_pool();
    EXPECT_TRUE(pool.sound()) << pool.text();
  }
  static void expect_user_sound() {
    const CheckReport report = db_check(0);
    EXPECT_TRUE(report.sound()) << report.text();
  }
};

TEST_F(ViewDbTest, DataFilesAreCreatedGrownAndMeasured) {
  const std::string file = path("made.dat");
  EXPECT_EQ(x_output("W $V(\"DB\",1," + file + ",2),$V(\"DB\",4," + file + ") W $V(\"DB\",3," + file + ",1),$V(\"DB\",4," +
                     file + ")"),
            "23");
  EXPECT_EQ(x_output(error_word_after("W $V(\"DB\",1," + file + ",1)")), "<DATABASE>") << "an existing file stays";
}

TEST_F(ViewDbTest, RawBlocksAreReadWrittenAndTested) {
  EXPECT_EQ(x_output("W $L($V(\"DB\",5,\"USER\",0)),$A($V(\"DB\",5,\"USER\",0),5)"), "81921") << "block 0 is a map";
  // 100 zero bytes and a 7: the page's byte 101 is 7 and every other byte after the
  // header is 0; the changed page carries CRC word 0, which counts as sound.
  const std::string image = "$TR($J(\"\",100),\" \",$C(0))_$C(7)";
  EXPECT_EQ(x_output("W $V(\"DB\",6,\"USER\",50," + image + "),$V(\"DB\",20,\"USER\",50)"), "1");
  const std::string look = "S b=$V(\"DB\",5,\"USER\",50) W $L(b),\"|\",$A(b,101),\"|\",$L($TR($E(b,7,8192),$C(0))),\"|\"";
  EXPECT_EQ(x_output(look + ",$V(\"DB\",20,\"USER\",50),$V(\"DB\",21,\"USER\")"), "8192|7|1|11");
  expect_pool_unpinned();
  // Written by the write daemon: the CRC is computed and still matches.
  EXPECT_GT(flush_dirty_pages(), 0);
  EXPECT_EQ(x_output(look + ",$V(\"DB\",20,\"USER\",50)"), "8192|7|1|1");
  expect_pool_unpinned();
  // A block allocated and freed again.
  EXPECT_EQ(x_output("S n=$V(\"DB\",12,\"USER\",5) W n>2,$V(\"DB\",13,\"USER\",n),$A($V(\"DB\",5,\"USER\",0),6+(60*n)+1)"),
            "10");
  expect_pool_unpinned();
  expect_user_sound();
}

TEST_F(ViewDbTest, DamagedBlocksAreSeenAndRewritten) {
  damage_block_while_stopped(60);
  EXPECT_EQ(x_output("W $V(\"DB\",20,\"USER\",60),$V(\"DB\",21,\"USER\"),$V(\"DB\",20,\"USER\",59)"), "001");
  EXPECT_EQ(x_output("W $L($V(\"DB\",5,\"USER\",60))"), "8192");
  expect_pool_unpinned();
  EXPECT_EQ(x_output("W $V(\"DB\",6,\"USER\",60,$C(0,0,0,0,0,0)),$V(\"DB\",20,\"USER\",60),$V(\"DB\",21,\"USER\")"), "11");
  EXPECT_GT(flush_dirty_pages(), 0);
  EXPECT_EQ(x_output("W $V(\"DB\",20,\"USER\",60),$V(\"DB\",21,\"USER\")"), "11");
  expect_pool_unpinned();
}

TEST_F(ViewDbTest, DatabasesAreListedSizedGrownAndSwitched) {
  EXPECT_EQ(x_output("W $V(\"DB\",15),\"|\",$V(\"DB\",15,\"US\"),$V(\"DB\",15,\"%s\"),$V(\"DB\",15,\"X\")"),
            "USER*%SYS*TEMP|110");
  EXPECT_EQ(x_output("W $V(\"DB\",22,\"USER\"),\"|\",$V(\"DB\",22,\"temp\")"), "1,3|1,");
  {
    // 2 MB below its limit: five asked for, two grown.
    FakeExpandDaemon daemon;
    EXPECT_EQ(x_output("W $V(\"DB\",2,\"USER\",5),$V(\"DB\",22,\"USER\")"), "3,3");
    EXPECT_EQ(daemon.grown(), 2);
  }
  EXPECT_EQ(x_output(error_word_after("W $V(\"DB\",24,\"USER\",1),$V(\"DB\",24,\"USER\") S ^A=1")), "01<DBREADONLY>");
  EXPECT_EQ(x_output(error_word_after("S ^A=1")), "<DBREADONLY>") << "the switch holds for every process";
  EXPECT_EQ(x_output(error_word_after("W $V(\"DB\",2,\"USER\")")), "<FUNCTION>") << "no growth when read-only";
  EXPECT_EQ(x_output("W $V(\"DB\",23,1),$V(\"DB\",24,\"TEMP\"),$V(\"DB\",23,0) S ^A=1 W ^A,$V(\"DB\",24,\"USER\")"), "110");
}

// ^A with strings, integers, doubles, long values and keys of 1 to 62 subscripts (the
// most a reference text M code walks with $QUERY and indirection can name), over
// several blocks, and ^B a copy of it to compare with.
void fill_a_and_b() {
  for (const char* line : {
           "S ^A(\"long\")=$J(\"\",5000)_\"end\",^A(\"longer\")=$J(\"x\",30000),^A=\"top\"",
           "S r=\"^A(\"\"k\"\"\" F n=2:1:62 S r=r_\",\"_n,@(r_\")\")=n",
           "F i=1:1:1000 S ^A(i)=$J(i,40),^A(\"n\",i)=i*1000,^A(\"d\",i)=i/7,^A(\"big\",i)=i*1E12",
           "M ^B=^A",
       })
    EXPECT_EQ(EngineTest::x_output(line), "") << line;
}

// Each node of ^A that ^B does not hold alike, then the count of ^A's nodes; and the
// count of ^B's.
const std::string kCompareAB =
    "S q=\"^A\",n=0 F  S q=$Q(@q) W:q=\"\" n Q:q=\"\"  S n=n+1,p=\"^B\"_$E(q,3,$L(q)) I $S($D(@p)#2:@p'=@q,1:1) W q,\"|\"";
const std::string kCountB = "S q=\"^B\",m=0 F  S q=$Q(@q) W:q=\"\" m Q:q=\"\"  S m=m+1";

TEST_F(ViewDbTest, ExportAndImportCarryAGlobalThereAndBack) {
  const std::string file = path("a.gbo");
  fill_a_and_b();
  EXPECT_EQ(x_output("W $V(\"DB\",25," + file + ",\"the A\"),$V(\"DB\",26," + file + ",\"USER\",\"A\")"), "00");
  EXPECT_EQ(x_output("K ^A W $D(^A),$V(\"DB\",28," + file + ",\"USER\",0),^A"), "00top");
  EXPECT_EQ(x_output(kCompareAB), "4063");
  EXPECT_EQ(x_output(kCountB), "4063");
  expect_user_sound();
  EXPECT_EQ(x_output("W $V(\"DB\",27," + file + ",\"d\"),d,\"|\",$V(\"DB\",29," + file + ",\"l(1)\"),$D(l(1,\"A\"))"),
            "0the A|01");
}

TEST_F(ViewDbTest, ExportFileCases) {
  const std::string file = path("c.gbo");
  EXPECT_EQ(x_output("W $V(\"DB\",25," + file + ",\"\"),$V(\"DB\",26," + file + ",\"USER\",\"NONE\")"), "00");
  EXPECT_EQ(read_file(test_installation().home + "c.gbo"), std::string("%GBO\0\0", 6)) << "nothing written";
  // The same global twice in a row lists once; another after it.
  EXPECT_EQ(x_output("S ^A(1)=1,^Z=2 F g=\"A\",\"A\",\"Z\" W $V(\"DB\",26," + file + ",\"USER\",g)"), "000");
  EXPECT_EQ(x_output("W $V(\"DB\",29," + file + ",\"l\") S x=\"\" F  S x=$O(l(x)) Q:x=\"\"  W x"), "0AZ");
  // ^%X exported from USER lives in %SYS; imported from the file into %SYS again.
  const std::string sys = path("s.gbo");
  EXPECT_EQ(x_output("S ^%X(1)=\"sys\" W $V(\"DB\",25," + sys + ",\"\"),$V(\"DB\",26," + sys + ",\"USER\",\"%X\")"), "00");
  EXPECT_GT(read_file(test_installation().home + "s.gbo").size(), 6u);
  EXPECT_EQ(x_output("K ^%X W $V(\"DB\",28," + sys + ",\"USER\",0),^%X(1)"), "0sys");
  // Files that are not export files.
  write_home_file("bad.gbo", std::string("%GBX\0\0", 6));
  EXPECT_EQ(x_output("W $V(\"DB\",28," + path("bad.gbo") + ",\"USER\",0),\"|\",$V(\"DB\",29," + path("none.gbo") +
                     ",\"l\")"),
            "2,Invalid Kovra block export file|1,Failed to read or write file specified");
  EXPECT_EQ(x_output(error_word_after("W $V(\"DB\",28," + file + ",\"NOSUCH\",0)")), "<NAMESPACE>");
}

}  // namespace
}  // namespace kovra::test
