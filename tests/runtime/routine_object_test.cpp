// Routine objects built from source lines: layout, labels, stamp and checksum, the error
// rules of a routine compile, the size limit and the error listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/compiler/rt_compile_object.h"
#include "engine/runtime/interp/rt_compile_routine.h"
#include "engine/runtime/interp/kvr_bytecode_check.h"
#include "engine/core/kvr_opcodes.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/storage/shared/rt_horolog.h"
#include "engine/storage/base/db_crc32.h"
#include "engine/core/rt_var.h"
#include "tests/support/bytecode_check.h"
#include "tests/support/installed_source.h"
#include "tests/support/pressed_ctrl_c.h"
#include "tests/support/recording_device.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr int64_t kCompileMoment = (int64_t(1719792000) + 3723) * 1000;  // day 67022, 01:02:03 universal

// The line records of an object's code, the end record left out.
struct LineRecord {
  uint16_t offset;
  Bytes bytes;
};
std::vector<LineRecord> records_of(const Bytes& object) {
  const RoutineHeader h = kvr_routine_header(object.data());
  const uint8_t* code = kvr_routine_code(object.data(), h);
  std::vector<LineRecord> records;
  for (std::size_t at = 0; at + kLineRecordMin < h.code_size; at += kvr_load_u16(code + at))
    records.push_back({uint16_t(at), Bytes(code + at, code + at + kvr_load_u16(code + at))});
  return records;
}

std::string pool_text(const Bytes& object, uint16_t offset) {
  const uint8_t* entry = kvr_routine_pool(object.data()) + offset;
  return std::string(reinterpret_cast<const char*>(entry) + 2, kvr_load_u16(entry));
}

struct RoutineObjectTest : testing::Test {
  void SetUp() override {
    rt_var_stack_reset();
    rt_error_state() = ErrorState{};
    device.make_principal();
  }

  // The system's clock at the moment of the compiles, in universal time.
  static ClockSource compile_clock() {
    ClockSource clock = rt_horolog_system_clock();
    clock.wall_ms = [] { return kCompileMoment; };
    clock.local_zone = [](int64_t, int* west, int* dst) { *west = *dst = 0; };
    return clock;
  }
  test::InstalledSource<ClockSource> clock_{rt_horolog_clock(), compile_clock()};

  int compile(const Lines& lines, const std::string& routine = "R") {
    device.output.clear();
    return rt_compile_object(routine, lines, object, rt_compile_print_error);
  }

  test::RecordingDevice device;
  Bytes object;
};

TEST_F(RoutineObjectTest, LinesLabelsAndEndRecordAreLaidOutAsStored) {
  const Lines lines = {
      "ZED(A,B) S X=A ;; the last label comes first",
      " . W X",
      "ALPHA Q",
      "MID() Q 1",
      " W 2 ; a plain comment",
  };
  ASSERT_EQ(compile(lines), 0);
  EXPECT_EQ(device.output, "") << "nothing to list";

  const RoutineHeader h = kvr_routine_header(object.data());
  EXPECT_EQ(h.magic, kRoutineMagic);
  EXPECT_EQ(h.version, kRoutineVersion);
  EXPECT_EQ(h.compile_day, 67022u);
  EXPECT_EQ(h.compile_seconds, 3723u);
  EXPECT_EQ(kRoutineHeaderSize + h.pool_size + h.label_bytes + h.code_size, object.size());

  const std::vector<LineRecord> records = records_of(object);
  ASSERT_EQ(records.size(), lines.size());
  // Sorted by name whatever the source order; each points at its own line's record.
  const struct {
    const char* name;
    std::size_t line;
    uint16_t formals;
  } expected[] = {{"ALPHA", 2, kNoFormals}, {"MID", 3, 0}, {"ZED", 0, 2}};
  ASSERT_EQ(kvr_routine_label_count(h), 3);
  for (int i = 0; i < 3; ++i) {
    const LabelEntry entry = kvr_routine_label(object.data(), h, i);
    EXPECT_EQ(pool_text(object, entry.name), expected[i].name);
    EXPECT_EQ(entry.line, records[expected[i].line].offset) << expected[i].name;
    EXPECT_EQ(entry.formals, expected[i].formals) << expected[i].name;
  }

  // The ";;" line keeps its whole text; the others end with the end of line.
  const Bytes& zed = records[0].bytes;
  EXPECT_EQ(zed[2], kvr_op_byte(Opcode::op_formals_begin));
  ASSERT_EQ(zed.back(), kvr_op_byte(Opcode::op_line_text));
  EXPECT_EQ(zed[zed.size() - 4], kvr_op_byte(Opcode::op_end_of_line));
  EXPECT_EQ(pool_text(object, kvr_load_u16(&zed[zed.size() - 3])), lines[0]);
  for (std::size_t i = 1; i < records.size(); ++i)
    EXPECT_EQ(records[i].bytes.back(), kvr_op_byte(Opcode::op_end_of_line)) << "line " << i;
  // The dotted line starts with its level.
  EXPECT_EQ(records[1].bytes[2], kvr_op_byte(Opcode::op_line_level));
  EXPECT_EQ(records[1].bytes[3], 1);

  const Bytes end(object.end() - 3, object.end());
  EXPECT_EQ(end, (Bytes{3, 0, kvr_op_byte(Opcode::op_end_of_routine)}));
  EXPECT_EQ(records.back().offset + records.back().bytes.size() + 3, h.code_size);
}

// The checksum covers pool, labels and code, not the stamp: the same source compiled at
// another moment has the same checksum. The object passes the load-time check.
TEST_F(RoutineObjectTest, ChecksumCoversEverythingAfterTheHeader) {
  const Lines lines = {"START S X=1,Y=\"text\" D SUB(X) Q", "SUB(A) ;; keep", " F I=1:1:3 W I,!", " Q"};
  ASSERT_EQ(compile(lines), 0);
  const uint32_t checksum = kvr_routine_header(object.data()).checksum;
  EXPECT_EQ(checksum, rt_crc32(object.data() + kRoutineHeaderSize, object.size() - kRoutineHeaderSize));
  EXPECT_NO_THROW(test::bytecode_check(object.data(), object.size()));

  ClockSource next_day = rt_horolog_clock();
  next_day.wall_ms = [] { return kCompileMoment + 86400000 + 1000; };
  const test::InstalledSource<ClockSource> clock(rt_horolog_clock(), next_day);
  const Bytes first = object;
  ASSERT_EQ(compile(lines), 0);
  EXPECT_EQ(kvr_routine_header(object.data()).compile_day, 67023u);
  EXPECT_EQ(kvr_routine_header(object.data()).checksum, checksum);
  EXPECT_TRUE(std::equal(first.begin() + kRoutineHeaderSize, first.end(), object.begin() + kRoutineHeaderSize));
}

// The header tells an object of this build from one an earlier build stored (compiled
// again when loaded), one a later build stored and what is no routine object at all.
TEST_F(RoutineObjectTest, FormatComesFromTheMagicAndTheVersion) {
  ASSERT_EQ(compile({"R Q"}), 0);
  const Bytes compiled = object;
  const struct {
    const char* what;
    uint32_t magic;
    uint32_t version;
    std::size_t length;
    RoutineFormat format;
  } cases[] = {
      {"as compiled", kRoutineMagic, kRoutineVersion, compiled.size(), rf_current},
      {"header alone", kRoutineMagic, kRoutineVersion, kRoutineHeaderSize, rf_current},
      {"earlier build", kRoutineMagic, kRoutineVersion - 1, compiled.size(), rf_older},
      {"first version", kRoutineMagic, 1, compiled.size(), rf_older},
      {"later build", kRoutineMagic, kRoutineVersion + 1, compiled.size(), rf_newer},
      {"high version word", kRoutineMagic, 0x01000000 | kRoutineVersion, compiled.size(), rf_newer},
      {"version 0", kRoutineMagic, 0, compiled.size(), rf_foreign},
      {"other magic", kRoutineMagic ^ 0x100, kRoutineVersion - 1, compiled.size(), rf_foreign},
      {"shorter than a header", kRoutineMagic, kRoutineVersion - 1, kRoutineHeaderSize - 1, rf_foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes edited = compiled;
    kvr_store_u32(edited.data() + rh_magic, c.magic);
    kvr_store_u32(edited.data() + rh_version, c.version);
    EXPECT_EQ(kvr_routine_format(edited.data(), c.length), c.format);
  }
}

// What each kind of error does to the routine, and how the listing shows it.
TEST_F(RoutineObjectTest, ErrorsAreListedAndDecideWhetherAnObjectIsMade) {
  const std::string too_long = " ;" + std::string(40000, 'x');
  const struct {
    const char* what;
    Lines lines;
    int result;
    std::string listing;
    int records;  // of the object made; -1 when none
  } cases[] = {
      {"a syntax error is kept as a raising line",
       {"A S X=1", " S Y=(", " W 2"}, 0, " ERROR: +1^R  S Y=(\n<SYNTAX>\n", 3},
      {"a line that fits no line form is left out",
       {"A Q", ";comment", " Q"}, 0, " ERROR: +1^R ;comment\n<SYNTAX>\n", 2},
      {"a label defined twice", {"A Q", "B Q", "A W 1"}, 1, " ERROR: +2^R A W 1\n<LABELREDEF>\n", -1},
      {"each redefinition counts, syntax errors do not",
       {"A Q", "A Q", " S Y=(", "A Q"}, 2,
       " ERROR: +1^R A Q\n<LABELREDEF>\n ERROR: +2^R  S Y=(\n<SYNTAX>\n ERROR: +3^R A Q\n<LABELREDEF>\n", -1},
      {"a line longer than a string", {"A Q", too_long}, 1,
       " ERROR: +1^R " + too_long.substr(0, 32767) + "\n<MAXSTRING>\n", -1},
      {"no lines: the end record alone", {}, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compile(c.lines), c.result);
    EXPECT_EQ(device.output, c.listing);
    if (c.records < 0) {
      EXPECT_TRUE(object.empty());
      continue;
    }
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(records_of(object).size(), std::size_t(c.records));
    EXPECT_NO_THROW(test::bytecode_check(object.data(), object.size()));
  }
}

// A stored syntax error keeps the commands before it and raises with the rest of the line.
TEST_F(RoutineObjectTest, SyntaxLineKeepsItsEarlierCommands) {
  ASSERT_EQ(compile({"A S X=1 S Y=(", " Q"}), 0);
  const Bytes line = records_of(object)[0].bytes;
  // The line ends raising SYNTAX with a pool literal of the text left.
  const Bytes tail(line.end() - 4, line.end());
  ASSERT_EQ(tail[0], kvr_op_byte(Opcode::op_push_pool8));
  EXPECT_EQ(pool_text(object, tail[1]), "Y=(");
  EXPECT_EQ(tail[2], kvr_op_byte(Opcode::op_prefix));
  EXPECT_EQ(tail[3], uint8_t(OpcodeExt::op_syntax_error));
  EXPECT_GT(line.size(), 2 + tail.size()) << "the SET of X is still there";
}

// A full routine tape stops the compile: the lines after it are not even looked at.
TEST_F(RoutineObjectTest, FullTapeStopsTheCompile) {
  std::string wide = " W 1";
  for (int i = 0; i < 3000; ++i) wide += ",1";
  ASSERT_EQ(compile({"A Q", wide}), 0);
  const std::size_t per_line = records_of(object)[1].bytes.size();
  const std::size_t fit = (32768 - records_of(object)[0].bytes.size()) / per_line;
  ASSERT_GE(fit, 2u);

  Lines lines = {"A Q", "A Q"};
  for (std::size_t i = 0; i <= fit; ++i) lines.push_back(wide);
  lines.push_back(" S Y=(");
  EXPECT_EQ(compile(lines), 2) << "one LABELREDEF, then the stop";
  EXPECT_EQ(device.output, " ERROR: +1^R A Q\n<LABELREDEF>\n ERROR: +" + std::to_string(fit + 2) + "^R " + wide +
                               "\n<MAXOBJCODE>\n");
  EXPECT_TRUE(object.empty());
}

// Objects are strings: 32,767 bytes are stored, one more is refused.
TEST_F(RoutineObjectTest, ObjectOfAStringsLengthAndNoMore) {
  ASSERT_EQ(compile({" ;;"}), 0);
  const std::size_t base = object.size();  // the line's text grows the pool byte for byte
  ASSERT_EQ(compile({" ;;" + std::string(kMaxStringLength - base, 'x')}), 0);
  EXPECT_EQ(object.size(), kMaxStringLength);
  EXPECT_NO_THROW(test::bytecode_check(object.data(), object.size()));

  EXPECT_EQ(compile({" ;;" + std::string(kMaxStringLength - base + 1, 'x')}), 1);
  EXPECT_TRUE(object.empty());
  EXPECT_EQ(device.output, " ERROR: +0^R \n<MAXOBJCODE>\n");
}

// The listing goes to the current device; a device that cannot write gets nothing.
TEST_F(RoutineObjectTest, ListingEntries) {
  const struct {
    int offset;
    int kind;
    std::string text;
    const char* listed;
  } cases[] = {
      {0, ek_noroutine, "", " ERROR: +0^NOSUCH \n<NOROUTINE>\n"},
      {12, ek_syntax, " S X=", " ERROR: +12^NOSUCH  S X=\n<SYNTAX>\n"},
      {3, ek_maxobjcode, "", " ERROR: +3^NOSUCH \n<MAXOBJCODE>\n"},
  };
  for (const auto& c : cases) {
    device.output.clear();
    rt_compile_print_error(c.offset, c.kind, c.text, "NOSUCH");
    EXPECT_EQ(device.output, c.listed);
  }
  device.output.clear();
  device.record.ops.write_string = nullptr;
  device.record.ops.write_newline = nullptr;
  rt_compile_print_error(1, ek_syntax, "text", "R");
  EXPECT_EQ(device.output, "");
}

// While compiling, errors touch neither $ECODE nor carry a place; the switches come back
// as they were on every way out, an exception thrown from the listing included.
TEST_F(RoutineObjectTest, ErrorSwitchesAreOffWhileCompilingAndComeBack) {
  const Lines faulty = {"A Q", "A Q", " S Y=("};
  ErrorState& s = rt_error_state();
  EXPECT_EQ(compile(faulty), 1);
  EXPECT_EQ(s.ecode, "");
  EXPECT_TRUE(s.ecode_recording);
  EXPECT_TRUE(s.place_recording);

  s.ecode_recording = false;
  s.place_recording = true;
  compile(faulty);
  EXPECT_FALSE(s.ecode_recording);
  EXPECT_TRUE(s.place_recording);
  s.ecode_recording = true;

  static bool seen_ecode, seen_place;
  device.record.ops.write_string = [](DeviceRecord*, const char*, std::size_t) {
    seen_ecode = rt_error_state().ecode_recording;
    seen_place = rt_error_state().place_recording;
    throw Termination();
  };
  EXPECT_THROW(compile(faulty), Termination);
  EXPECT_FALSE(seen_ecode);
  EXPECT_FALSE(seen_place);
  EXPECT_TRUE(s.ecode_recording);
  EXPECT_TRUE(s.place_recording);
}

// Ctrl-C ends the whole compile: it is not listed as one line's error, and the lines
// after it are not compiled.
TEST_F(RoutineObjectTest, CtrlCEndsTheCompileNotOnlyALine) {
  const Lines lines(4, " S X=" + test::atoms_sum(1500));
  const test::PressedCtrlC pressed;
  const mexception e = test::raised_exception([&] { compile(lines); });
  EXPECT_EQ(e.kind, ek_interrupt);
  EXPECT_EQ(device.output, "");
  EXPECT_TRUE(object.empty());
  EXPECT_TRUE(rt_error_state().ecode_recording);
  EXPECT_TRUE(rt_error_state().place_recording);
}

}  // namespace
}  // namespace kovra
