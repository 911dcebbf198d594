// The global browser's helpers against the scripted fake server: the frames they send and
// the tree they build, a page at a time; masks, refused references, Read's empty result
// on an error, and the saved settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/base/db_util_ini.h"
#include "tests/support/fake_server.h"
#include "webgateway/wa_global_browser.h"
#include "webgateway/wa_mlist.h"
#include "tests/support/scratch_folder.h"

namespace kovra {
namespace {

using test::fake_frame;
using test::fake_send;
using test::FakeServer;
using test::FakeStep;
using test::kServerOk;
using test::request_frame;
using test::server_message;

using namespace std::string_literals;

// A reply with data gives its length, a zero byte, the text and then the final OK: "10" becomes
// "<GO ON>:2", the zero byte, "10" and the OK. An empty text has no data part, just the OK.
std::string value(const std::string& text) {
  return text.empty() ? kServerOk : "<GO ON>:" + std::to_string(text.size()) + '\0' + text + kServerOk;
}
// The new value follows the name's request frame with its length and a zero byte in front, so "^G"
// is sent as "2", the zero byte and "^G".
std::string write_frame(const std::string& name, const std::string& text) {
  return request_frame('w', name) + std::to_string(text.size()) + '\0' + text;
}

// A request the browser sends and the reply it gets.
struct Exchange {
  // The frame is the whole request as the server must receive it, byte for byte; the reply is sent
  // as it stands, so it has to end with the server's OK.
  std::string frame;
  std::string reply;
};

// Plays `exchanges` on a connected component, runs `call`, and checks the frames.
void expect_exchanges(const std::vector<Exchange>& exchanges, const std::function<void(TKvrConnect&)>& call) {
  // The server speaks first: its greeting has to come before the first request frame, or the
  // connection would wait for it.
  std::vector<FakeStep> script{fake_send(server_message("<OK>:g1"))};
  for (const Exchange& exchange : exchanges) {
    script.push_back(fake_frame());
    script.push_back(fake_send(exchange.reply));
  }
  FakeServer server(script);
  TKvrConnect connection;
  connection.SetServerAddress("127.0.0.1");
  connection.SetServerPort(server.port());
  connection.SetActive(true);
  call(connection);
  // The connection is closed before the wait for the server, and closing adds no frame, since the
  // expected list holds the exchanges alone.
  connection.SetActive(false);
  server.wait_ended();
  std::vector<std::string> expected;
  for (const Exchange& exchange : exchanges) expected.push_back(exchange.frame);
  // The lists are compared whole, so a missing, extra or reordered request fails. An empty
  // exchange list therefore proves that the call sent nothing.
  EXPECT_EQ(server.frames(), expected);
}

TEST(GlobalBrowser, AGlobalIsListedAPageAtATimeAndTheNextPageFollows) {
  BrowserSettings settings;
  // The page size: two nodes are listed, and a "..." row follows because one more $O found a
  // third.
  settings.FetchTimes = 2;
  BrowserTree tree;
  int changes = 0;
  tree.OnChange = [&](BrowserTree&) { ++changes; };
  // The reference is stored in getmp on the server and used through @getmp. The $d answer steers
  // the next step: 1 is a value alone and 11 a value with children, so the value is read; 10 is
  // children alone, so it is not. An empty $O ends the list.
  expect_exchanges(
      {
          {write_frame("getmp", "^G"), kServerOk},
          {request_frame('r', "$D(@getmp)"), value("10")},
          {write_frame("getmp", "^G(\"\")"), kServerOk},
          {request_frame('r', "$O(@getmp)"), value("a")},
          {write_frame("getmp", "^G(\"a\")"), kServerOk},
          {request_frame('r', "$d(@getmp)"), value("1")},
          {request_frame('r', "@getmp"), value("x\x01")},
          {write_frame("getmp", "^G(\"a\")"), kServerOk},
          {request_frame('r', "$O(@getmp)"), value("b\"")},
          {write_frame("getmp", "^G(\"b\"\"\")"), kServerOk},
          {request_frame('r', "$d(@getmp)"), value("10")},
          {write_frame("getmp", "^G(\"b\"\"\")"), kServerOk},
          {request_frame('r', "$O(@getmp)"), value("c")},
          // The next page starts after the last node of the first.
          {write_frame("getmp", "^G(\"b\"\"\")"), kServerOk},
          {request_frame('r', "$O(@getmp)"), value("c")},
          {write_frame("getmp", "^G(\"c\")"), kServerOk},
          {request_frame('r', "$d(@getmp)"), value("11")},
          {request_frame('r', "@getmp"), value("v")},
          {write_frame("getmp", "^G(\"c\")"), kServerOk},
          {request_frame('r', "$O(@getmp)"), value("")},
      },
      [&](TKvrConnect& connection) {
        int key = kKeyEnter;
        GEReferenceEditKeyDown(key, "^G", connection, tree, settings, nullptr);
        EXPECT_EQ(key, 0);
        // The control character \x01 in the value is shown as \x7f, and the quote in the second
        // subscript is doubled in the reference.
        EXPECT_EQ(tree.Outline(),
                  (std::vector<std::string>{"^G", "  ^G(\"a\")=x\x7f", "  ^G(\"b\"\"\")", "  ..."}));
        ASSERT_EQ(tree.Top().size(), 1u);
        const BrowserNode& top = *tree.Top()[0];
        EXPECT_TRUE(top.expanded);
        // References are kept without their closing parenthesis, so a subscript can be added at
        // the end.
        EXPECT_EQ(top.data->Reference(), "^G(");
        EXPECT_EQ(top.children[0]->data->Reference(), "^G(\"a\"");
        EXPECT_FALSE(top.children[0]->has_children);
        EXPECT_TRUE(top.children[1]->has_children);
        // The "..." row stands for no node of the global, so its data is null and code that walks
        // the children has to check for that.
        EXPECT_EQ(top.children[2]->data, nullptr);

        // The selected node is a child and not the global itself; the next page is still added to
        // the list it belongs to, and the "..." row goes away.
        tree.selected = top.children[0].get();
        GENextBtnClick(tree, connection, settings);
        EXPECT_EQ(tree.Outline(),
                  (std::vector<std::string>{"^G", "  ^G(\"a\")=x\x7f", "  ^G(\"b\"\"\")", "  ^G(\"c\")=v"}));
        EXPECT_EQ(tree.selected, top.children[1].get()) << "the node before the new last one";
        EXPECT_EQ(changes, 1);
      });
}

TEST(GlobalBrowser, AMaskListsThePathsOfTheMatchingReferences) {
  // This is the list that the server loop builds. $QL of ^G("ab") is 1, so i runs from 1 to 2, and
  // $QS at 0 and 1 gives the name "^G" and the subscript "ab".
  const std::string path_list = TMList().lb({"^G", "ab"});
  BrowserTree tree;
  // This older node must be gone from the outline afterwards: a search replaces the tree and does
  // not add to it.
  tree.Add(nullptr, "old", false);
  expect_exchanges(
      {
          {write_frame("ref", "^G"), kServerOk},
          {request_frame('x', "s ref=$Q(@ref)"), kServerOk},
          {request_frame('r', "ref"), value("^G(\"x\")")},
          {request_frame('x', "s ref=$Q(@ref)"), kServerOk},
          {request_frame('r', "ref"), value("^G(\"ab\")")},
          {request_frame('x', "f i=1:1:$QL(^G(\"ab\"))+1 s $li(li,i)=$QS(^G(\"ab\"),i-1)"), kServerOk},
          {request_frame('r', "li"), value(path_list)},
          {request_frame('r', "$D(^G(\"ab\"))"), value("1")},
          {request_frame('r', "^G(\"ab\")"), value("v")},
          {request_frame('x', "s ref=$Q(@ref)"), kServerOk},
          {request_frame('r', "ref"), value("")},
      },
      [&](TKvrConnect& connection) {
        int key = kKeyEnter;
        // The star matches any text, so $Q has to walk through the nodes one after another.
        // ^G("x") does not match and causes no further request; ^G("ab") does and is looked up.
        GEReferenceEditKeyDown(key, "^G(*b\")", connection, tree, BrowserSettings{}, nullptr);
        EXPECT_EQ(tree.Outline(), (std::vector<std::string>{"^G", "  ^G(\"ab\")=v"}));
      });
}

TEST(GlobalBrowser, RefusedReferencesOtherKeysAndReadErrorsSendNothing) {
  expect_exchanges({}, [](TKvrConnect& connection) {
    // A name without "^" and one with a namespace are refused. An empty text, an unclosed
    // parenthesis and a key other than Enter do nothing and give no message.
    const struct {
      std::string reference;
      int key;
      bool refused;
    } cases[] = {
        {"G", kKeyEnter, true},          {"^|\"USER\"|G", kKeyEnter, true}, {"", kKeyEnter, false},
        {"^G", 'a', false},              {"^G(1", kKeyEnter, false},
    };
    for (const auto& c : cases) {
      BrowserTree tree;
      tree.Add(nullptr, "kept", false);
      std::vector<std::string> shown;
      int key = c.key;
      GEReferenceEditKeyDown(key, c.reference, connection, tree, BrowserSettings{},
                             [&](const std::string& text, const std::string& caption) {
                               shown.push_back(text);
                               shown.push_back(caption);
                             });
      // Enter is set to 0 even when the reference is refused or ignored, while another key keeps
      // its value for whoever handles it next.
      EXPECT_EQ(key, c.key == kKeyEnter ? 0 : c.key) << c.reference;
      const std::vector<std::string> message =
          c.refused ? std::vector<std::string>{kIllegalReferenceText, c.reference} : std::vector<std::string>{};
      EXPECT_EQ(shown, message) << c.reference;
      // A refused reference also clears the tree; an ignored one leaves the old nodes in place.
      const std::vector<std::string> left = c.refused ? std::vector<std::string>{} : std::vector<std::string>{"kept"};
      EXPECT_EQ(tree.Outline(), left) << c.reference;
    }
  });

  // This component was never made active, so the read fails inside, and the caller gets an empty
  // text and no exception.
  TKvrConnect inactive;
  EXPECT_EQ(Read("^G", inactive), "") << "the connection's error gives an empty value";
}

TEST(GlobalBrowser, ReadQuotesTheSubscriptsTheUserTyped) {
  // The user typed a single quote inside the subscript; it is doubled before sending, while the
  // number 2 stays unquoted.
  expect_exchanges({{request_frame('r', "^G(\"a\"\"b\",2)"), value("v")}}, [](TKvrConnect& connection) {
    EXPECT_EQ(Read("^G(\"a\"b\",2)", connection), "v");
  });
}

TEST(GlobalBrowser, NodesKeepTheirValueTextAndTheSettingsAreSavedBesideOtherSections) {
  BrowserTree tree;
  BrowserNode* node = tree.Add(nullptr, "^G", true);
  TMNode data("^G(", node);
  data.SetAsString("shown");
  // Once the string is set, the list is ignored, so a node holds its value in one of the two
  // forms.
  data.SetAsList("ignored");
  EXPECT_EQ(data.GetAsString(), "shown");
  EXPECT_EQ(data.GetAsList(), "");
  EXPECT_EQ(data.Node(), node);

  const test::ScratchFolder scratch;
  const std::string path = scratch / "gebrowser_test.ini";
  {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The section name is in lower case and holds one key that will be saved and one the browser
    // does not know, so the checks below show what a save replaces and what it keeps.
    std::fputs("[Other]\na=1\n[browser]\nFetchTimes=5\nExtra=z\n", file);
    std::fclose(file);
  }
  BrowserSettings settings;
  settings.MaxLen = 80;
  ASSERT_TRUE(GEFormClose(path, settings, BrowserFormPlace{1, 2, 3, 4, 5}));
  // The section is found without regard to case and keeps its spelling and place; no second one is
  // added.
  EXPECT_EQ(util_ini_sections(path), (std::vector<std::string>{"Other", "browser"}));
  std::vector<std::string> saved;
  for (const IniEntry& entry : util_ini_section_entries(path, "Browser")) saved.push_back(entry.key + "=" + entry.value);
  // FetchTimes=40 is the default of the settings and replaces the 5 of the file. The saved keys
  // come first and the unknown Extra is kept after them.
  EXPECT_EQ(saved, (std::vector<std::string>{"FetchTimes=40", "MaxLen=80", "WindowState=1", "Left=2", "Top=3",
                                             "Width=4", "Height=5", "Extra=z"}));
  EXPECT_EQ(util_ini_section_entries(path, "Other").size(), 1u);

  // Key names the section to save in. This name is new to the file, so it is added at the end and
  // the earlier section stays.
  settings.Key = "Software\\Kovra\\Browser";
  ASSERT_TRUE(GEFormClose(path, settings, BrowserFormPlace{}));
  EXPECT_EQ(util_ini_sections(path), (std::vector<std::string>{"Other", "browser", "Software\\Kovra\\Browser"}));
}

}  // namespace
}  // namespace kovra
