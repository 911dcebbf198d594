// TKvrConnect's in-process mode with the stand-in libkovramono.so in the installation
// folder: the library's calls and their order, the failures, the machine's operations
// and the output callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/user_library.h"
#include "webgateway/wa_kvrconnect.h"

namespace kovra {
namespace {

std::string installed_library() { return platform_install_folder() + kKovraMonoLibrary; }

// The stand-in copied into the installation folder, held loaded by the test so that its
// controls keep their state while the component loads and frees it.
class StandIn {
 public:
  StandIn() {
    {
      // The inner block closes both streams before the load below. Until then part of the copy
      // could still sit in the output buffer, and the loader would see an incomplete library.
      std::ifstream from(std::string(KOVRA_TEST_LIBRARY_DIR) + "/" + kKovraMonoLibrary, std::ios::binary);
      std::ofstream to(installed_library(), std::ios::binary | std::ios::trunc);
      to << from.rdbuf();
    }
    std::string error;
    // This load keeps a reference of its own, so when the component frees the library its image
    // stays mapped and the log and the chosen create result survive from one connection to the
    // next.
    library_ = platform_library_load(installed_library(), error);
    if (library_ == nullptr) throw std::runtime_error(error);
    log_ = reinterpret_cast<const char* (*)()>(platform_library_symbol(library_, "kovramono_standin_log"));
    clear_ = reinterpret_cast<void (*)()>(platform_library_symbol(library_, "kovramono_standin_clear"));
    create_result_ = reinterpret_cast<void (*)(int)>(platform_library_symbol(library_, "kovramono_standin_create_result"));
    emit_ = reinterpret_cast<int (*)(int, int, const char*)>(platform_library_symbol(library_, "kovramono_standin_emit"));
  }
  ~StandIn() {
    platform_library_free(library_);
    std::remove(installed_library().c_str());
  }
  // The calls logged since the last look, one a line.
  std::string take_log() {
    // The text is copied before clear_ runs, because log_ returns a pointer to memory that the
    // library owns.
    const std::string log = log_();
    clear_();
    return log;
  }
  void create_result(int result) { create_result_(result); }
  int emit(int callback, int argument, const char* value = "") { return emit_(callback, argument, value); }

 private:
  void* library_ = nullptr;
  const char* (*log_)() = nullptr;
  void (*clear_)() = nullptr;
  void (*create_result_)(int) = nullptr;
  int (*emit_)(int, int, const char*) = nullptr;
};

// Returns the text of the error that activation raises, or "no error", so that an unexpected
// success shows as a plain text mismatch. An exception of another type passes through and fails
// the test.
std::string failure_of(TKvrConnect& connection) {
  try {
    connection.SetActive(true);
  } catch (const EKovraMonoError& error) {
    return error.what();
  }
  return "no error";
}

TEST(KvrConnectInProcess, AMissingLibraryAndARefusedMachineRaiseTheirTexts) {
  // A library left in the folder by an earlier run would let the load succeed, so it is removed
  // first. The StandIn is created only after this half has run.
  std::remove(installed_library().c_str());
  TKvrConnect missing;
  missing.SetConnectType(TConnectType::cntKovraMono);
  EXPECT_EQ(failure_of(missing), "Failed to load libkovramono.so.");
  EXPECT_FALSE(missing.Active());

  StandIn stand_in;
  const struct {
    int result;
    const char* text;
  } cases[] = {{1, "CreateKovraMonoVM: KovraMono virtual machine already been created"},
               {5, "Function CreateKovraMonoVM failed"}};
  for (const auto& c : cases) {
    stand_in.create_result(c.result);
    TKvrConnect connection;
    connection.SetConnectType(TConnectType::cntKovraMono);
    EXPECT_EQ(failure_of(connection), c.text);
    EXPECT_FALSE(connection.Active());
  }
}

TEST(KvrConnectInProcess, TheMachineRunsTheOperationsAndItsOutputReachesTheEvents) {
  StandIn stand_in;
  stand_in.create_result(0);
  // Empties the log so that the comparison after activation sees only the calls made by this
  // connection.
  stand_in.take_log();
  TKvrConnect connection;
  connection.SetConnectType(TConnectType::cntKovraMono);
  // Only the folder and the 64 are real overrides. The two -1 fields show up as 1 and 3 in the log
  // and the empty namespace as DEFAULT, so those settings keep their defaults.
  connection.MonoOverrides() = {"/machine/", -1, 64, -1, ""};
  connection.SetActive(true);
  ASSERT_TRUE(connection.Active());
  EXPECT_EQ(stand_in.take_log(), "defaults\ncreate folder=/machine/ sizes=1,64,3 namespace=DEFAULT callbacks=1\n");

  EXPECT_EQ(connection.Read("$H"), "=$H");
  // The explicit length of 3 keeps the zero byte in the value. Name and value travel as the
  // parameters %1 and %2, so neither has to be quoted inside the command text.
  connection.Write("^A(1)", std::string("a\0b", 3));
  connection.Kill("^A");
  connection.Execute("s x=1");
  connection.ExecuteTerminal("w x");
  EXPECT_EQ(stand_in.take_log(),
            "evaluate $H\n"
            "parameter %1=^A(1)\nparameter %2=a\\0b\nexecute s @%1=%2\n"
            "parameter %1=^A\nexecute k @%1\n"
            "execute s x=1\nexecute w x\n");

  std::vector<std::string> output;
  connection.OnTerminalOutput = [&](TKvrConnect&, const std::string& text) { output.push_back(text); };
  // Callback 2 becomes a line break, callback 4 with argument 3 becomes three separate tabs, and
  // callback 1 passes its character. Callback 3 adds nothing to the output, which is why five
  // calls give six entries.
  EXPECT_EQ(stand_in.emit(2, 0), 0);
  EXPECT_EQ(stand_in.emit(4, 3), 0);
  EXPECT_EQ(stand_in.emit(1, 'z'), 0);
  EXPECT_EQ(stand_in.emit(3, 0), 0);
  EXPECT_EQ(stand_in.emit(0, 0, "shown"), 0);
  EXPECT_EQ(output, (std::vector<std::string>{"\r\n", "\t", "\t", "\t", "z", "shown"}));

  std::vector<std::string> groups;
  // Once this handler is set, the text from callback 0 arrives here, with go_on already true on
  // entry.
  connection.OnGroupRead = [&](TKvrConnect&, const std::string& value, bool& go_on) {
    groups.push_back(value);
    EXPECT_TRUE(go_on);
  };
  stand_in.emit(0, 0, "grouped");
  EXPECT_EQ(groups, std::vector<std::string>{"grouped"});

  connection.SetActive(false);
  EXPECT_FALSE(connection.Active());
  EXPECT_EQ(stand_in.take_log(), "free\n");
}

}  // namespace
}  // namespace kovra
