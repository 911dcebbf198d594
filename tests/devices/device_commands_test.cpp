// OPEN, USE, CLOSE, READ and ZZDUMP run as M lines: the operands the interpreter hands
// the device table, the |NULL| device, the defaults of empty slots, and the errors.
#include <string>
#include <vector>

#include "engine/devices/rt_dev.h"
#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/variables_fixture.h"
#include "tests/support/value_helpers.h"

namespace kovra {
namespace {

// A |FILE| kind for the test: it records what OPEN, USE and CLOSE hand it.
struct Seen {
  std::vector<std::string> calls;
  bool refuse = false;
};
Seen& seen() {
  static Seen s;
  return s;
}

// A null pointer gives a bare dash while an empty string gives a pair of quotes, so the log tells
// an omitted operand from an empty one. The text is copied into the result before the mark goes
// out of scope and gives back what the conversion put on the string stack.
std::string text_of(const Value* v) {
  if (v == nullptr) return "-";
  const StringStackMark mark;
  return "\"" + std::string(rt_var_string_view(rt_var_string_of(v))) + "\"";
}

std::string params_of(const DeviceParam* list, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += text_of(list[i].keyword);
    out += '=';
    out += text_of(list[i].value);
  }
  return out;
}

// The interpreter passes just the count of parameters, so the pairs are fetched through
// rt_dev_param_list. The call is logged before the refusal is looked at, so a refused OPEN shows
// up in the log too; the null result is what reports the failure.
DeviceRecord* open_file(const Value* name, int count, int64_t timeout_ms) {
  seen().calls.push_back("open " + text_of(name) + " kind " + std::to_string(rt_dev_kind(name)) + " [" +
                         params_of(rt_dev_param_list(), count) + "] " + std::to_string(timeout_ms));
  if (seen().refuse) return nullptr;
  DeviceRecord* dev = rt_dev_alloc(name);
  // The lambdas capture nothing and reach the log through seen(), which is why the log is a
  // function-local static and not a member of the fixture.
  dev->ops.use = [](DeviceRecord*, const DeviceParam* list, int n, const Value* space) {
    seen().calls.push_back("use [" + params_of(list, n) + "] " + text_of(space));
  };
  dev->ops.close = [](DeviceRecord*, const DeviceParam* list, int n) {
    seen().calls.push_back("close [" + params_of(list, n) + "]");
  };
  return dev;
}

struct DeviceCommandTest : test::VariablesTest {
  void SetUp() override {
    VariablesTest::SetUp();
    seen() = Seen{};  // what a case before left unread, or its refusal, is not this one's
    // The present function has to be saved before the install. The other way round, file_kind
    // would hold open_file and TearDown would leave the test's kind in place for later tests.
    file_kind = rt_dev_kind_open(dk_file)->current();
    rt_dev_kind_open(dk_file)->install(open_file);
  }
  void TearDown() override {
    rt_dev_kind_open(dk_file)->install(file_kind);
    VariablesTest::TearDown();
  }
  // The file kind as it was, while the test's own opens the files.
  static inline DeviceKindOpen::Function file_kind = nullptr;
  // Reading the log also empties it, so each expectation covers the commands run since the
  // previous read.
  static std::string calls() {
    std::string out;
    for (const std::string& c : seen().calls) out += c + "\n";
    seen().calls.clear();
    return out;
  }
};

TEST_F(DeviceCommandTest, ParametersTimeoutAndSpaceReachTheKindInSourceOrder) {
  // With V=7 the list gives six pairs: MODE with R, a lone 25, an empty slot shown as -=-, ECHO
  // without a value, V_1 worked out to 71, and columns with 7, its lower case kept. The timeout of
  // 3 seconds arrives as 3000 ms.
  EXPECT_EQ(screen("S V=7 O \"|FILE|a\":(/MODE=\"R\":25::/ECHO:V_1:/columns=V):3:\"SP\" W $T"), "1");
  EXPECT_EQ(calls(), "open \"|FILE|a\" kind 0 [\"MODE\"=\"R\" -=\"25\" -=- \"ECHO\"=- -=\"71\" \"columns\"=\"7\"] 3000\n");
  // The mnemonic space is not among the open function's arguments; it is found on the record once
  // the OPEN is done.
  EXPECT_EQ(rt_counted_name(rt_dev_find(test::make("|FILE|a"))->mnemonic_space), "SP");
  EXPECT_EQ(screen("O \"|FILE|b\":\"W\""), "");
  // An OPEN without a timeout hands over -1.
  EXPECT_EQ(calls(), "open \"|FILE|b\" kind 0 [-=\"W\"] -1\n");
  // The first W $IO goes to the file device, whose write slot was not filled, so the screen shows
  // just the second one, written after U 0.
  EXPECT_EQ(screen("U \"|FILE|b\":(:25):\"MN\" W $IO U 0 W $IO"), "REC");
  EXPECT_EQ(calls(), "use [-=- -=\"25\"] \"MN\"\n");
  // One CLOSE handles its names from left to right, each with its own parameters: /DELETE belongs
  // to b, and a gets an empty list.
  EXPECT_EQ(screen("C \"|FILE|b\":/DELETE,\"|FILE|a\""), "");
  EXPECT_EQ(calls(), "close [\"DELETE\"=-]\nclose []\n");
  EXPECT_EQ(rt_dev_find(test::make("|FILE|a")), nullptr);
}

TEST_F(DeviceCommandTest, OpenOfANameAlreadyOpenChangesNothing) {
  // The second OPEN has a timeout of 0 and still sets $T to 1, since the name is already open, yet
  // the kind's function is called once.
  EXPECT_EQ(screen("O \"|FILE|a\":\"R\" O \"|FILE|a\":\"W\":0 W $T"), "1");
  EXPECT_EQ(calls(), "open \"|FILE|a\" kind 0 [-=\"R\"] -1\n") << "the parameters are not applied again";
}

TEST_F(DeviceCommandTest, AnOpenThatFailsReportsOnlyThroughTest) {
  seen().refuse = true;
  // I 1 sets $T to 1. The OPEN without a timeout fails and leaves it at 1; the one with a timeout
  // fails and sets it to 0, hence 10.
  EXPECT_EQ(screen("I 1 O \"|FILE|x\" W $T O \"|FILE|x\"::2 W $T"), "10");
  EXPECT_EQ(screen("I 1 O \"|^x\" W $T O \"|^x\"::1 W $T"), "10") << "|^ opens nothing";
  EXPECT_EQ(rt_dev_find(test::make("|FILE|x")), nullptr);
}

TEST_F(DeviceCommandTest, OpenUseAndCloseRaiseForBadNamesAndSpaces) {
  const std::string long_name = "\"|NULL|" + std::string(395, 'x') + "\"";  // 401 bytes
  const struct {
    std::string line;
    const char* raised;
  } cases[] = {
      {"O \"\"", "DEVICE ,M37, rt_dev*155"},
      {"O \"|CON|\"", "DEVICE ,ZDEVICE, rt_dev*453"},
      {"O \"|TNT|3\"", "DEVICE ,ZDEVICE, rt_dev*453"},
      {"O \"|STD|\"", "DEVICE ,ZDEVICE, rt_dev*453"},
      {"O \"|ICMP|h\"", "DEVICE ,ZDEVICE, rt_dev*453"},
      {"O \"printer\"", "DEVICE ,ZDEVICE, rt_dev*453"},
      {"O \"|UDP|9\"", "UNIMPLEMENTED ,ZUNIMPLEMENTED, rt_dev*327"},
      {"O \"|LPT|1\"", "UNIMPLEMENTED ,ZUNIMPLEMENTED, rt_dev*361"},
      {"O \"|Zlib|d\"::1", "LIBRARY LOAD ,ZLIBRARY LOAD, rt_zdll*2792"},
      {"O \"|NULL|a\":::\"1A\"", "MNEMSPACE ,M36, rt_dev*135"},
      {"O \"|NULL|a\"::1:\"A B\"", "MNEMSPACE ,M36, rt_dev*135"},
      {"O " + long_name, "DEVPARAM ,ZDEVPARAM, rt_dev*157"},
      {"U \"\"", "NOTOPEN ,ZNOTOPEN, rt_dev*572"},
      {"U \"|NULL|a\"", "NOTOPEN ,ZNOTOPEN, rt_dev*572"},
      {"U 0::\"%A1234567890123456789012345678901\"", "MNEMSPACE ,M36, rt_dev*589"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.line), c.raised) << c.line;
  EXPECT_EQ(screen("C \"|NULL|nothing\" W 1"), "1") << "CLOSE of a name not open";
  EXPECT_EQ(screen("O " + long_name.substr(0, 400) + "\" W 2"), "2") << "400 bytes fit";
}

TEST_F(DeviceCommandTest, MnemonicSpaceIsKeptByUseAndOpen) {
  EXPECT_EQ(screen("U 0::\"%MNEMONIC\" W 1"), "1");
  EXPECT_EQ(rt_counted_name(device.record.mnemonic_space), "%MNEMONIC");
  EXPECT_EQ(screen("O \"|NULL|a\":::\"ZSPACE\" O \"|NULL|b\""), "");
  EXPECT_EQ(rt_counted_name(rt_dev_find(test::make("|NULL|a"))->mnemonic_space), "ZSPACE");
  // The space belongs to the record: b was opened without one and gets none, although a and the
  // principal both have theirs.
  EXPECT_EQ(rt_counted_name(rt_dev_find(test::make("|NULL|b"))->mnemonic_space), "");
}

TEST_F(DeviceCommandTest, NullDeviceSwallowsOutputAndReadsNothing) {
  EXPECT_EQ(screen("O \"|NULL|1\"::5 S T=$T U \"|NULL|1\" W \"lost\",!,?9,*65,# S I=$IO U 0 W T,I,\"/\",$IO"),
            "1|NULL|1/REC");
  // The OPEN of |^z with timeout 0 always fails and so sets $T to 0; the 1 seen after each timed
  // READ therefore comes from the READ. X loses its old value, both character reads give -1, and
  // the pieces join as [] 1 -1 -1 1.
  EXPECT_EQ(screen("U \"|NULL|1\" S X=\"old\" O \"|^z\"::0 R X:3 S T=$T R *C S C1=C O \"|^z\"::0 R *C:1 S T2=$T U 0 W \"[\",X,\"]\",T,C1,C,T2"),
            "[]1-1-11");
  EXPECT_EQ(screen("U \"|NULL|1\" S $X=5,$Y=3,$KEY=\"k\" S A=$X_$Y_$KEY_$ZA_$ZB_$ZEOF U 0 W A"), "000000")
      << "empty slots: the integer 0, and SET changes nothing";
  // The sign is checked before the slot is looked for, so a negative $X raises even on a device
  // that ignores SET.
  EXPECT_EQ(failure("U \"|NULL|1\" S $X=-1"), "ILLEGAL VALUE ,M43, rt_dev*1391");
}

TEST_F(DeviceCommandTest, ClosingTheCurrentDeviceOrAllOfThemReturnsToThePrincipal) {
  EXPECT_EQ(screen("O \"|NULL|1\",\"|NULL|2\",\"|NULL|3\" U \"|NULL|2\" C \"|NULL|2\" W $IO"), "REC");
  // The two spaces after C make it a CLOSE without arguments, which closes the open devices but
  // not the principal.
  EXPECT_EQ(screen("U \"|NULL|3\" C  W $IO"), "REC");
  EXPECT_EQ(rt_dev_find(test::make("|NULL|1")), nullptr);
  EXPECT_EQ(rt_dev_find(test::make("|NULL|3")), nullptr);
  EXPECT_EQ(screen("C \"REC\" U \"REC\" W $IO"), "REC") << "CLOSE passes the principal over";
  EXPECT_EQ(device.record.in_use, 1);
}

TEST_F(DeviceCommandTest, EveryRecordInUseRaisesDevicelimitAndACloseFreesOne) {
  // The recording principal holds one of the 16 records.
  EXPECT_EQ(screen("F I=1:1:15 O \"|NULL|\"_I"), "");
  // The address is kept while the record is open, so that it can be compared with the one the
  // later OPEN receives.
  DeviceRecord* seventh = rt_dev_find(test::make("|NULL|7"));
  EXPECT_EQ(failure("O \"|NULL|X\""), "DEVICELIMIT ,ZDEVICELIMIT, rt_dev*810");
  EXPECT_EQ(screen("C \"|NULL|7\" O \"|NULL|X\""), "");
  EXPECT_EQ(rt_dev_find(test::make("|NULL|X")), seventh) << "the freed record";
}

// Without read slots (the recording device has none) READ gives "" and -1.
TEST_F(DeviceCommandTest, ReadFollowsTheLengthAndTheEmptySlots) {
  // Each timed case first puts $T at a known value, by I 1 or by an OPEN that fails at once. R X:5
  // then shows 0 after 0 and 1 after 1, so it left $T alone, while R X#0:5 turned a 1 into 0. The
  // case with A(2) shows that a read of length 0 still defines its variable.
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"I 1 R X#0:5 W \"[\",X,\"]\",$T", "[]0"},
      {"I 1 R X#-2 W \"[\",X,\"]\",$T", "[]1"},
      {"O \"|^z\"::0 R X:5 W \"[\",X,\"]\",$T", "[]0"},
      {"I 1 R X:5 W \"[\",X,\"]\",$T", "[]1"},
      {"R *X W X", "-1"},
      {"K A R A(2)#0 W $D(A(2))", "1"},
      {"R \"prompt: \",X W \"|\",X", "prompt: |"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen(c.line), c.shown) << c.line;
}

TEST_F(DeviceCommandTest, ZzdumpWritesNumberedLinesOfSixteenBytes) {
  // The number in front counts lines, not bytes: the second line starts at byte 16 and is 0001.
  // Its four bytes take 11 characters and are padded to the same 55 as a full line (47 of hex and
  // 8 spaces), so the text columns line up.
  EXPECT_EQ(screen("ZZDUMP \"ABCDEFGHIJKLMNOPQRST\""),
            "0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50        ABCDEFGHIJKLMNOP\n"
            "0001: 51 52 53 54                                            QRST\n");
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter a is one.
  kvr_local_set_by_name(test::make("C"), test::make("\x01\xFF" "a"));
  EXPECT_EQ(screen("W \"x\" ZZDUMP C"), "x\n0000: 01 FF 61 " + std::string(46, ' ') + ".\xFF" "a\n")
      << "a line after text first; a control byte shown as a dot";
  // An empty value has no lines at all, not even a numbered one.
  EXPECT_EQ(screen("ZZDUMP \"\""), "");
}

}  // namespace
}  // namespace kovra
