#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/runtime/kvr_runtime.h"

namespace kovra {
namespace {

// Codes from a list of single codes and inclusive ranges.
std::vector<int> codes(std::initializer_list<std::pair<int, int>> ranges) {
  std::vector<int> all;
  for (const auto& [first, last] : ranges)
    for (int c = first; c <= last; ++c) all.push_back(c);
  return all;
}

// The opcodes whose work comes with a later part of the system, read from the dispatch
// tables. Each part that wires some takes them off this list.
TEST(UnwiredOpcodes, ListIsExactlyWhatIsStillMissing) {
  const UnwiredOpcodes unwired = kvr_runtime_unwired_opcodes();
  const std::vector<int> main = codes({
      {3, 3},      // argumentless DO
      {10, 13},    // DO, OPEN, USE
      {32, 32},    // name indirection
      {36, 36},    // WRITE /mnemonic
      {49, 64},    // $FIND to $JUSTIFY
      {72, 73},    // SET $PIECE, SET $EXTRACT
      {77, 83},    // $ZDLL, end of a trap, $QLENGTH, $QSUBSCRIPT, $ZCONVERT and the case functions
      {89, 90},    // pattern match
      {93, 106},   // $LIST functions, $FNUMBER, $PIECE, LOCK
      {111, 112},  // LOCK names, $LISTDATA
      {123, 123},  // $VIEW
      {126, 127},  // SET $EXTRACT
      {136, 137},  // SET $PIECE
      {139, 139},  // HANG
      {145, 145},  // local name indirection
      {148, 148},  // JOB
      {157, 158},  // $LISTLENGTH, $LISTSAME
      {166, 167},  // SET $QSUBSCRIPT, TSTART
      {169, 172},  // TROLLBACK, TCOMMIT, ZSYNC, SET $LIST
      {176, 176},  // argumentless CLOSE
      {178, 182},  // CLOSE, SET $LIST, name checks
      {185, 185},  // $TEXT
      {192, 197},  // entry reference splits and checks, actual parameters
      {199, 204},  // call records, $$, dotted lines
      {205, 205},  // end of a line below the run's first level
      {206, 213},  // end of routine, XECUTE, formal lists
      {219, 225},  // FOR, QUIT
      {230, 234},  // READ, GOTO, SET $BIT
      {236, 236},  // start of a formal list
      {253, 253},  // the trap logic
  });
  EXPECT_EQ(unwired.main, main);
  const std::vector<int> extended = codes({
      {0, 9},      // $ZABS to $ZLOG
      {11, 22},    // $ZSEC to $ZPI
      {25, 37},    // $ZCRC, $ZBIT functions
      {39, 52},    // $ZQCHAR, $ZQASCII, ZWRITE, dates, indirection
      {54, 57},    // indirection
      {60, 60},    // $ZVERSION
      {63, 64},    // $SYSTEM, ZZDUMP
      {72, 72},    // $STORAGE
      {76, 79},    // indirection
      {89, 94},    // $ZPARENT, $ZCHILD, indirection
      {96, 97},    // indirection
      {102, 102},  // HANG @
      {104, 104},  // QUIT @
      {108, 108},  // KVALUE @
      {112, 119},  // KSUBSCRIPTS @, $BIT functions
      {121, 124},  // ZZDUMP @, %ZFUNC, %ZCMD
      {126, 130},  // $ZPCRE functions, indirection
      {136, 136},  // ZNEW @
      {138, 143},  // $ZPCREMATCH, $ZBIT*, $REPLACE
      {145, 157},  // ZPRINT, $ZVERSION(n), $LIST*, LOCK @, $BIT plain forms
      {169, 169},  // SSVN name error
  });
  EXPECT_EQ(unwired.extended, extended);
}

}  // namespace
}  // namespace kovra
