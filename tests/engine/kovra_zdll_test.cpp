// $ZDLL, the engine interface that users' libraries call, and DLL devices, run by the
// real program with real libraries (tests/libraries) in the installation's folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>

#include "engine/storage/shared/db_job_table.h"
#include "tests/engine/line_cases.h"
#include "tests/engine/routine_fixture.h"
#include "tests/service/guarded_engine_fixture.h"
#include "tests/support/waits.h"

namespace kovra::test {
namespace {

struct Case {
  std::string line;
  std::string out;
};

// The test libraries into the installation's folder, the library folder by default.
void install_libraries() {
  const std::string folder = KOVRA_TEST_LIBRARY_DIR "/";
  for (const std::string name : {"ztest.so", "zmaps.so", "znoexport.so", "zfault.so", "Ztdev.so"})
    write_home_file(name, read_file(folder + name));
}

struct ZdllTest : RoutineEngineTest {
  void SetUp() override {
    RoutineEngineTest::SetUp();
    install_libraries();
  }

  // The instance again, with these lines in section Process.
  void restart_with(const std::string& process_lines) {
    stop_instance();
    start_instance("", process_lines);
  }

  static void expect_outputs(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(x_output(c.line), c.out) << c.line;
  }
};

// $ZDLL("CALL",library,function,arguments) as M text; the arguments as M code.
std::string zcall(const std::string& library, const std::string& function, const std::string& args = "") {
  return "$ZDLL(\"CALL\",\"" + library + "\",\"" + function + "\"" + (args.empty() ? "" : "," + args) + ")";
}
std::string ztest(const std::string& function, const std::string& args = "") { return zcall("ztest", function, args); }
std::string mapped(const std::string& file) { return zcall("zmaps", "Mapped", "\"" + file + "\""); }

// The line behind an $ETRAP that writes $ECODE to the principal device, runs the
// commands `then` and ends.
TEST_F(ZdllTest, FunctionsGiveTheirResultOrFunction) {
  expect_outputs({
      {"W " + ztest("Sum", "1,2") + ",\"|\",zseen", "3|2|1|2"},
      {"W " + ztest("Sum", "\"7\",2.5") + ",\"|\",zseen", "9|2|7|2.5"},
      {"W \"[\"," + ztest("Nothing") + ",\"]\"", "[]"},
      {ecode_then("W " + ztest("Seven")), ",ZFUNCTION,"},
      {ecode_then("W " + zcall("ztest", "sum", "1,2")), ",ZFUNCTION,"},
      {ecode_then("W " + ztest("NoSuchFunction")), ",ZFUNCTION,"},
      {ecode_then("W " + ztest("BadHeader")), ",ZFUNCTION,"},
      {"S r=" + ztest("Big") + " W $L(r),$E(r),$E(r,2,3),$E(r,32767)", "32767<xx>"},
      {"W " + ztest("Name"), "ZDLL 1.32"},
      {ecode_then("W $ZDLL(\"RUN\",\"ztest\")"), ",ZFUNCTION,"},
      {ecode_then("W $ZDLL(\"CALL\",\"ztest\")"), ",ZFUNCTION,"},
  });
}

// $VIEW("ERR",3): the code the last call returned, -1 after one that faulted.
TEST_F(ZdllTest, LastCallCodeThroughView) {
  expect_outputs({
      {"W $V(\"ERR\",3)", "0"},
      {ecode_then("W " + ztest("Seven"), "W \" \",$V(\"ERR\",3)"), ",ZFUNCTION, 7"},
      {ecode_then("W " + ztest("Crash"), "W \" \",$V(\"ERR\",3)"), ",ZFUNCTION, -1"},
  });
}

TEST_F(ZdllTest, AFaultingFunctionIsFunctionAndTheEngineRunsOn) {
  const EngineResult r = run_engine({}, "W " + ztest("Crash") + "\nW \"next\",\" \"," + ztest("Sum", "1,1") + "\n");
  EXPECT_TRUE(r.exit.success()) << r.out;
  EXPECT_NE(r.out.find("<FUNCTION>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("next 2"), std::string::npos) << r.out;
}

TEST_F(ZdllTest, LoadingAndUnloading) {
  expect_outputs({
      // One entry for both spellings: the second LOAD loads no ZTEST.so.
      {"W $ZDLL(\"LOAD\",\"ztest\"),$ZDLL(\"load\",\"ZTEST\"),\"|\"," + zcall("ZTEST", "Sum", "1,1") + "," +
           mapped("ztest.so") + ",$ZDLL(\"UNLOAD\",\"ZTEST\")," + mapped("ztest.so"),
       "|210"},
      {"W $ZDLL(\"LOAD\",\"ztest\"),$ZDLL(\"LOAD\",\"zmaps\"),$ZDLL(\"UNLOAD\",\"ztest\")," + mapped("ztest.so") +
           "," + mapped("zmaps.so") + ",$ZDLL(\"UNLOAD\")," + mapped("ztest.so"),
       "010"},
      // A CALL of an unlisted library loads it for the call alone.
      {"W " + ztest("Sum", "2,2") + "," + mapped("ztest.so"), "40"},
      {"W \"[\",$ZDLL(\"UNLOAD\",\"never\"),\"]\"", "[]"},
      {ecode_then("W $ZDLL(\"LOAD\",\"../x\")"), ",ZLIBRARY LOAD,"},
      {ecode_then("W $ZDLL(\"LOAD\",\"a/b\")"), ",ZLIBRARY LOAD,"},
      {ecode_then("W " + zcall("..", "f")), ",ZLIBRARY LOAD,"},
      {ecode_then("W " + zcall("a/b", "f")), ",ZLIBRARY LOAD,"},
      {ecode_then("W $ZDLL(\"LOAD\",\"nosuchlib\")"), ",ZLIBRARY LOAD,"},
      {ecode_then("W $ZDLL(\"LOAD\",\"znoexport\")"), ",ZLIBRARY LOAD,"},
      {ecode_then("W " + zcall("znoexport", "f")), ",ZLIBRARY LOAD,"},
      {ecode_then("W $ZDLL(\"LOAD\")"), ",ZFUNCTION,"},
      {ecode_then("W $ZDLL(\"LOAD\",\"ztest\",1)"), ",ZFUNCTION,"},
      {ecode_then("W $ZDLL(\"LOAD\",$J(\"\",260))"), ",ZFUNCTION,"},
      // A faulting ZDLL export: LIBRARY LOAD, the library freed, the engine alive.
      {ecode_then("W $ZDLL(\"LOAD\",\"zfault\")", "W " + mapped("zfault.so") + ",\" alive\""), ",ZLIBRARY LOAD,0 alive"},
      {ecode_then("W " + zcall("zfault", "f"), "W " + mapped("zfault.so")), ",ZLIBRARY LOAD,0"},
  });
}

TEST_F(ZdllTest, AnErrorInsideACallInIsACodeThenRaisedAtTheCall) {
  expect_outputs({
      {ecode_then("K zu W " + ztest("Exec", "\"W zu\"") + ",\"not reached\"", "W \" \",zcode"), ",M6, 4"},
      // Errors the M code handles itself stay there.
      {"W " + ztest("Exec", literal("S $ET=\"S $EC=\"\"\"\"\" W zu")) + ",zcode", "0"},
      {"S a=1 W \"[\"," + ztest("Exec", "\"S a=a+1\"") + ",\"]\",zcode,a", "[]02"},
  });
}

TEST_F(ZdllTest, EngineInterfaceEntries) {
  source("rtn", {"f(x) Q x*2", " W \"ran\" Q"});
  EXPECT_EQ(compile("rtn"), "0");
  expect_outputs({
      {"W " + ztest("Eval", "\"1+2\"") + ",\"|\",zcode", "3|0"},
      {ecode_then("W " + ztest("Eval", "\"1+\""), "W \" \",zcode"), ",ZSYNTAX, 1"},
      {ecode_then("K zu W " + ztest("Eval", "\"zu\""), "W \" \",zcode,\"[\",zvalue,\"]\""), ",M6, 4[]"},
      {"W \"[\"," + ztest("Eval", "\"\"") + ",\"]\",zcode", "[]0"},
      {"W " + ztest("Get64") + ",zcode", "3"},
      {"W " + ztest("GetBadName") + ",zcode", "1"},
      {"K zundef W \"[\"," + ztest("GetUndefined") + ",\"]\",zcode", "[]4"},
      {"S a=1 W " + ztest("SetBadHeader") + ",zcode,a", "21"},
      {"S ^ZT(1)=\"one\" W " + ztest("GlobalGet", "\"ZT\",\"\",1") + ",zcode", "one0"},
      {ecode_then("W " + ztest("GlobalGet", "\"ZT\",\"NOSUCH\",1"), "W \" \",zcode"), ",M26, 5"},
      {"K ^ZT S ^ZT(10)=\"ten\",^ZT(\"010\")=\"str\" W " + ztest("GlobalGet", "\"ZT\",\"\",\"10\"") + "," +
           ztest("GlobalGet", "\"ZT\",\"\",\"010\""),
       "tenstr"},
      {"K ^ZT S ^ZT(10)=\"ten\" W \"[\"," + ztest("GlobalGet", "\"ZT\",\"\",\"010\"") + ",\"]\",zcode", "[]4"},
      {"K o S (o(1),o(2),o(3))=\"\" W " + ztest("Order", "0,2") + "," + ztest("Order", "5,2") + "," +
           ztest("Order", "-1,1"),
       "13"},
      {"I 1 W " + ztest("SetTest", "0") + ",$T," + ztest("SetTest", "5") + ",$T", "1001"},
      {"W " + ztest("CallFunction", "\"$$f^rtn\",21") + ",zcode", "420"},
      {"W \"[\"," + ztest("CallFunction", "\"f^rtn\",21") + ",\"]\",zcode", "[]1"},
      {"W " + ztest("CallRoutine", "\"f+1^rtn\",1") + ",zcode", "1"},
      {"W \"|\"," + ztest("CallRoutine", "\"f+1^rtn\"") + ",zcode", "|ran0"},
      {ecode_then("K zu W " + ztest("GetError", "\"W zu\""), "W \" \",$ZE=zvalue,$L(zvalue)>0"), ",M6, 11"},
      {"W \"[\"," + ztest("FromIntNull") + ",\"]\"", "[]"},
      // The library's own UNLOAD waits for its call to return into it.
      {"W $ZDLL(\"LOAD\",\"ztest\")," + ztest("RunThenReturn", "\"S u=$ZDLL(\"\"UNLOAD\"\",\"\"ztest\"\")\"") +
           ",zcode," + mapped("ztest.so"),
       "back00"},
  });
}

TEST_F(ZdllTest, HaltInsideACallInEndsTheProcessAtOnce) {
  const EngineResult r = run_engine({"-x", "W " + ztest("Exec", "\"H\"") + ",\"not reached\""});
  ASSERT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.code, 255) << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
}

// Under the service's guard, the job entry of a process that ended that way is cleaned
// up as after any failed exit.
using ZdllGuardTest = GuardedEngineTest;

TEST_F(ZdllGuardTest, TheGuardCleansUpAfterAHaltInsideACallIn) {
  install_libraries();
  EngineProcess engine({"-std"});
  engine.write("W \"up\"\n");
  ASSERT_TRUE(engine.read_until("up")) << engine.out;
  const pid_t pid = engine.pid();
  ASSERT_TRUE(eventually([&] {
    const std::vector<int32_t> guarded = svc_events_guarded();
    return std::find(guarded.begin(), guarded.end(), pid) != guarded.end();
  }));
  ASSERT_EQ(rt_job_exists(pid), 1);
  engine.write("W $ZDLL(\"CALL\",\"ztest\",\"Exec\",\"H\")\n");
  const ChildExit exit = engine.wait();
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 255);
  EXPECT_TRUE(eventually([&] { return rt_job_exists(pid) == 0; })) << log_text();
}

TEST_F(ZdllTest, DeviceOpenPassesNameParametersAndTimeout) {
  expect_outputs({
      {"K ^ZTDEV O \"|Ztdev|x\":(1:/K=2):3 W $T,\"|\",^ZTDEV(\"open\") C \"|Ztdev|x\" W \"|\",^ZTDEV(\"close\")",
       "1|x|2|1,K=2|3000|x"},
      {"K ^ZTDEV O \"|Ztdev|\" W ^ZTDEV(\"open\") C \"|Ztdev|\"", "|0||-1"},
      // "|z" is the DLL kind too; the file keeps the name's case.
      {ecode_then("O \"|ztdev|\""), ",ZLIBRARY LOAD,"},
      {ecode_then("O \"|Ztdev\""), ",ZDEVICE,"},
      {ecode_then("O \"|Z../x|\""), ",ZDEVICE,"},
      {ecode_then("O \"|Znosuch|\""), ",ZLIBRARY LOAD,"},
      {ecode_then("O \"|Zztest|\""), ",ZLIBRARY LOAD,"},
      {"O \"|Ztdev|refuse\":(1):1 W $T," + mapped("Ztdev.so"), "00"},
      {ecode_then("O \"|Ztdev|crash\":(1):1 W $T," + mapped("Ztdev.so") + ",\" on\""), "00 on"},
  });
}

TEST_F(ZdllTest, DeviceSlotsAndTheirCodes) {
  const std::string use = "O \"|Ztdev|x\" U \"|Ztdev|x\" ";
  expect_outputs({
      // No get_x, set_x or use entry: the defaults; set_y reaches the library.
      {"K ^ZTDEV " + use + "S $X=3,$Y=3 S x=$X U 0 W x,\"|\",^ZTDEV(\"y\")", "0|3"},
      {use + "R x,*c S k=$KEY U 0 W x,\"|\",c,\"|\",k", "line|65|key"},
      // Outputs the library leaves unwritten are empty and 0.
      {"O \"|Ztdev|blank\" U \"|Ztdev|blank\" R x,*c S k=$KEY U 0 W \"[\",x,\"|\",c,\"|\",k,\"]\"", "[|0|]"},
      {"K ^ZTDEV " + use + "W \"hello\" U 0 W ^ZTDEV(\"write\")", "hello"},
      {ecode_then(use + "W \"nine\"", "W \" \",$E($ZE,1,10)"), ",ZZTRAP, <ZDEVICE9>"},
      {ecode_then(use + "W \"crash\"", "W \" on\""), ",ZDEVICE, on"},
      // A result of no value form is a device failure.
      {ecode_then("O \"|Ztdev|badkey\" U \"|Ztdev|badkey\" S k=$KEY"), ",ZDEVICE,"},
      // The device closed from inside its own entry: the library stays until the entry
      // has returned into it.
      {"K ^ZTDEV " + use + "W \"closeme\" W ^ZTDEV(\"closeme\"),\"|\",$IO=$P,\"|\"," + mapped("Ztdev.so"), "0|1|0"},
      // A failing close: WRITE, and the device closed and its library freed all the same.
      {ecode_then("O \"|Ztdev|closefail\" C \"|Ztdev|closefail\"",
               "W " + mapped("Ztdev.so") + " K ^ZTDEV C \"|Ztdev|closefail\" W $D(^ZTDEV)"),
       ",ZWRITE,00"},
  });
}

TEST_F(ZdllTest, DeviceEndOfInputFollowsTrapOnEof) {
  expect_outputs({
      {ecode_then("O \"|Ztdev|eof\" U \"|Ztdev|eof\" R x"), ",ZENDOFFILE,"},
      {ecode_then("O \"|Ztdev|eof\" U \"|Ztdev|eof\" R *x"), ",ZENDOFFILE,"},
  });
  restart_with("TrapOnEof=0\r\n");
  install_libraries();
  EXPECT_EQ(x_output("O \"|Ztdev|eof\" U \"|Ztdev|eof\" R x,*c U 0 W \"[\",x,\"|\",c,\"]\""), "[|-1]");
}

TEST_F(ZdllTest, AnOpenAtTheDeviceLimitLeavesNoLibraryLoaded) {
  restart_with("DeviceTableSize=4\r\n");
  install_libraries();
  EXPECT_EQ(x_output(ecode_then("K ^ZTDEV O \"|NULL|1\",\"|NULL|2\",\"|NULL|3\",\"|Ztdev|x\"",
                             "W " + mapped("Ztdev.so") + ",$D(^ZTDEV)")),
            ",ZDEVICELIMIT,00");
}

}  // namespace
}  // namespace kovra::test
