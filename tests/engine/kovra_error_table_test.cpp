// What users see of an error, one line per kind of error and where it is raised: the
// interpreter, a built-in function, a device, storage, the compiler, the user's own codes
// and the system. Each is trapped and shows $ECODE, $ZERROR and the raising place
// ($VIEW("ERR",1)), or is left untrapped and shows what the session prints and its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/line_cases.h"

namespace kovra::test {
namespace {

// The line behind a trap that writes "$ECODE|$ZERROR|raising place".
std::string shown(const std::string& line) {
  return behind_trap("W $EC,\"|\",$ZE,\"|\",$V(\"ERR\",1)", line);
}

TEST_F(EngineTest, EveryKindOfErrorShowsItsCodeTextAndPlace) {
  const std::vector<LineCase> cases = {
      // the interpreter
      {shown("W 1/0"), ",M9,|<DIVIDE>|rt_math*376"},
      {shown("W X"), ",M6,|<UNDEFINED> *X|kvr_local*1151"},
      {shown("D NOLABEL"), ",ZNOROUTINE,|<NOROUTINE>|kvr_runtime*6313"},
      {shown("X \"W +\""), ",ZSYNTAX,|<SYNTAX> :WRITE: *W +|kvr_parser*0"},
      {shown("G @\"\""), ",ZSYNTAX,|<SYNTAX> :: GOTO ARGUMENT|kvr_runtime_util*2818"},
      // built-in functions
      {shown("W $LI(\"ab\",1)"), ",ZLIST,|<LIST>|rt_lists*101"},
      {shown("W $FN(1,\"Z\")"), ",M2,|<FNSYNTAX> *Z|rt_func_fnumber*140"},
      {shown("W $V(\"ERR\",2,25)"), ",ZFUNCTION,|<FUNCTION>|rt_func_view*25"},
      // devices
      {shown("U 99"), ",ZNOTOPEN,|<NOTOPEN> *99|rt_dev*572"},
      {shown("O \"|NOSUCHKIND|x\""), ",ZDEVICE,|<DEVICE> *|NOSUCHKIND|x|rt_dev*453"},
      // storage
      {shown("S ^X(\"\")=1"), ",ZSUBSCRIPT,|<SUBSCRIPT>|rt_name_utils*109"},
      {shown("S ^X($J(\"\",600))=1"), ",ZSUBSCRIPT,|<SUBSCRIPT>|rt_name_utils*133"},
      {shown("S ^|\"NOSUCH\"|X=1"), ",M26,|<NAMESPACE> *^|\"NOSUCH\"|X|kvr_global*184"},
      {shown("W $G(^|\"NOSUCH\"|X)"), ",M26,|<NAMESPACE> *^|\"NOSUCH\"|X|kvr_global*323"},
      {shown("W ^NEVERSET"), ",M7,|<UNDEFINED> *^|\"USER\"|NEVERSET|kvr_runtime_util*3987"},
      // a routine's line
      {shown("S ^ROUTINE(\"ERRT\",1)=\"A N Y W Y\" S %=$V(\"ROU\",\"c\",\"ERRT\") D A^ERRT"), ",M6,|<UNDEFINED> :A^ERRT: *Y|kvr_local*1151"},
      {shown("S ^ROUTINE(\"ERRT\",1)=\"A W 1,\" S %=$V(\"ROU\",\"c\",\"ERRT\") D A^ERRT"), 
       " ERROR: +0^ERRT A W 1,\r\n<SYNTAX>\r\n1,ZSYNTAX,|<SYNTAX> :A^ERRT: *|kvr_runtime*920"},
      // the user's own codes and ZTRAP
      {shown("S $EC=\",U13,\""), ",U13,|<ECODETRAP>|kvr_runtime*4200"},
      {shown("ZT \"MINE\""), ",ZZTRAP,|<ZMINE>|*0"},
  };
  expect_outputs(cases);
}

TEST_F(EngineTest, UntrappedErrorsShowTheirTextAndExitTwo) {
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {"W 1/0", "\r\n<DIVIDE>\r\n"},
      {"W ^NEVERSET", "\r\n<UNDEFINED> *^|\"USER\"|NEVERSET\r\n"},
      {"U 99", "\r\n<NOTOPEN> *99\r\n"},
      {"ZT \"MINE\"", "\r\n<ZMINE>\r\n"},
      {"W 1,", "\r\n<SYNTAX> :WRITE: *W 1,\r\n"},
  };
  for (const auto& c : cases) {
    const EngineResult r = run_engine({"-x", c.line});
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_TRUE(r.exit.exited && r.exit.code == 2) << c.line << ": exit " << r.exit.code;
  }
}

}  // namespace
}  // namespace kovra::test
