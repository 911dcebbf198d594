// Whole-program runs of the gateway nph-kovrawa: a CGI folder below the test's
// installation holding a copy of the program (kwa.ini is read beside the program's own
// file, so a link would find the build folder's) and its kwa.ini; a run with a CGI
// environment and a body on standard input; the response split into status, headers
// and page; the request frames of the client protocol told as (letter, text, value).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>
#include <string>
#include <utility>
#include <vector>

#include "platform/counting_limit.h"
#include "platform/process.h"
#include "tests/support/fake_server.h"
#include "tests/support/limit_calls.h"
#include "tests/support/test_installation.h"
#include "tests/support/waits.h"
#include "webgateway/wa_connection_limit.h"

namespace kovra::test {

// A request frame: its letter, its text (the reference of a write) and a write's value.
struct GwFrame {
  char letter = 0;
  std::string text;
  std::string value;
  bool operator==(const GwFrame&) const = default;
};

// The length of the first whole request frame in `bytes`, 0 while it is incomplete.
inline std::size_t gw_frame_length(const std::string& bytes) {
  auto counted = [&](std::size_t& at) {
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return false;
    at = end + 1 + std::stoul("0" + bytes.substr(at, end - at));
    return true;
  };
  std::size_t at = 2;
  if (bytes.size() < 2 || !counted(at)) return 0;
  if (bytes[0] == 'w' && (at > bytes.size() || !counted(at))) return 0;
  return at <= bytes.size() ? at : 0;
}

inline GwFrame gw_frame(const std::string& frame) {
  GwFrame told;
  told.letter = frame.empty() ? 0 : frame[0];
  const std::size_t digits = 2, end = frame.find('\0', digits);
  if (end == std::string::npos) return told;
  const std::size_t length = std::stoul("0" + frame.substr(digits, end - digits));
  told.text = frame.substr(end + 1, length);
  if (told.letter == 'w') {
    const std::size_t value_end = frame.find('\0', end + 1 + length);
    if (value_end != std::string::npos) told.value = frame.substr(value_end + 1);
  }
  return told;
}

inline std::vector<GwFrame> gw_frames(const std::vector<std::string>& frames) {
  std::vector<GwFrame> told;
  for (const std::string& frame : frames) told.push_back(gw_frame(frame));
  return told;
}

// An M string literal or $C(n) at `at` of a batch, decoded and passed; false when
// neither is there.
inline bool gw_set_piece(const std::string& text, std::size_t& at, std::string& value) {
  if (text.compare(at, 3, "$C(") == 0) {
    const std::size_t end = text.find(')', at);
    value += char(std::stoi(text.substr(at + 3, end - at - 3)));
    at = end + 1;
    return true;
  }
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '"' && (at + 1 >= text.size() || text[at + 1] != '"')) break;
    if (text[at] == '"') ++at;
    value += text[at];
  }
  ++at;
  return true;
}

// The nodes an execute request of the request data sets: "S reference=value" commands,
// each value literals and $C(n) joined by "_", after the kill in the first one;
// (reference, value) each.
inline std::vector<std::pair<std::string, std::string>> gw_sets(const std::string& commands) {
  const std::string text = " " + commands;
  std::vector<std::pair<std::string, std::string>> sets;
  for (std::size_t at = text.find(" S "); at != std::string::npos && at < text.size();) {
    at += 3;
    std::size_t end = at;
    for (bool quoted = false; end < text.size() && (quoted || text[end] != '='); ++end)
      if (text[end] == '"') quoted = !quoted;
    std::string reference = text.substr(at, end - at), value;
    at = end + 1;
    while (gw_set_piece(text, at, value) && at < text.size() && text[at] == '_') ++at;
    sets.emplace_back(std::move(reference), std::move(value));
  }
  return sets;
}

// The nodes of the request data in the order they were set: those of the batched
// execute requests (the kill and SETs, or SETs alone) and those written one by one.
inline std::vector<std::pair<std::string, std::string>> gw_request_nodes(const std::vector<GwFrame>& frames) {
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const GwFrame& frame : frames) {
    if (frame.letter == 'w') nodes.emplace_back(frame.text, frame.value);
    if (frame.letter == 'x' && (frame.text.starts_with("k %CGI,%KEY,") || frame.text.starts_with("S ")))
      for (auto& set : gw_sets(frame.text)) nodes.push_back(std::move(set));
  }
  return nodes;
}

// An HTTP response of the gateway.
struct GwResponse {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::string> headers;
  std::string page;
  ChildExit exit;
  std::string err;  // what the program wrote to standard error (the web server's log)
};

inline GwResponse gw_response(std::string raw) {
  GwResponse response;
  response.raw = std::move(raw);
  const std::size_t end = response.raw.find("\r\n\r\n");
  const std::string head = response.raw.substr(0, end);
  if (end != std::string::npos) response.page = response.raw.substr(end + 4);
  std::size_t at = 0;
  for (std::size_t next; (next = head.find("\r\n", at)) != std::string::npos || at < head.size(); at = next + 2) {
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(at, next - at);
    if (response.status_line.empty()) {
      response.status_line = line;
    } else {
      response.headers.push_back(line);
    }
    if (next == head.size()) break;
  }
  if (response.status_line.size() >= 12) response.status = std::atoi(response.status_line.c_str() + 9);
  return response;
}

// A folder holding the program and its kwa.ini; the semaphore of its connection limit
// is removed with it.
class GwFolder {
 public:
  // A folder "cgi" below the test's installation, or the given one (ending with "/").
  explicit GwFolder(const std::string& folder = test_installation().home + "cgi/") : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(KOVRA_GATEWAY_PATH, program(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
  }
  ~GwFolder() {
    limit_remove(limit_key());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  GwFolder(const GwFolder&) = delete;
  GwFolder& operator=(const GwFolder&) = delete;

  const std::string& folder() const { return folder_; }
  std::string program() const { return folder_ + "nph-kovrawa"; }
  std::string settings_path() const { return folder_ + "kwa.ini"; }
  uint32_t limit_key() const { return connection_limit_key(program()); }
  void write_settings(const std::string& text) const { write_file(settings_path(), text); }
  static void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    std::fclose(file);
  }

 private:
  std::string folder_;
};

// A fake server's script: the greeting, then "<OK>" for each of up to 400 requests.
inline std::vector<FakeStep> gw_answering_script() {
  std::vector<FakeStep> script{fake_send(server_message("<OK>:g1"))};
  for (int i = 0; i < 400; ++i) {
    script.push_back(fake_frame());
    script.push_back(fake_send(kServerOk));
  }
  return script;
}

// A section of kwa.ini aimed at a port of the loopback.
inline std::string gw_section(const std::string& name, uint16_t port, const std::string& database = "USER") {
  return "[" + name + "]\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\nDatabase=" + database + "\n";
}

using GwEnvironment = std::map<std::string, std::string>;

// A run of the program with exactly the given environment and `body` on standard input;
// its standard output and standard error go to files that finish() reads.
class GwProcess {
 public:
  GwProcess(const GwFolder& folder, const GwEnvironment& environment, const std::string& body = "") {
    static int serial = 0;
    const std::string base = folder.folder() + "run" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    input_ = base + ".in";
    output_ = base + ".out";
    error_ = base + ".err";
    GwFolder::write_file(input_, body);
    std::vector<std::string> words;
    for (const auto& [name, value] : environment) words.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& word : words) envp.push_back(word.data());
    envp.push_back(nullptr);
    std::string program = folder.program();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, error_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << "nph-kovrawa not started";
  }
  ~GwProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      platform_wait_child(pid_, -1);
    }
    std::error_code ignored;
    std::filesystem::remove(input_, ignored);
    std::filesystem::remove(output_, ignored);
    std::filesystem::remove(error_, ignored);
  }
  GwProcess(const GwProcess&) = delete;
  GwProcess& operator=(const GwProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() {
    if (pid_ <= 0) return true;
    const ChildExit exit = platform_reap_child(pid_);
    if (!exit.exited) return false;
    exit_ = exit;
    pid_ = -1;
    return true;
  }
  void kill_hard() {
    kill(pid_, SIGKILL);
    exit_ = platform_wait_child(pid_, -1);
    pid_ = -1;
  }
  // Waits for its end (killing it past kHangMs) and reads the response.
  GwResponse finish() {
    if (pid_ > 0) {
      exit_ = platform_wait_child(pid_, kHangMs);
      if (!exit_.exited) kill_hard();
      pid_ = -1;
    }
    GwResponse response = gw_response(read_file(output_));
    response.exit = exit_;
    response.err = read_file(error_);
    return response;
  }

 private:
  pid_t pid_ = -1;
  ChildExit exit_;
  std::string input_, output_, error_;
};

inline GwResponse gw_run(const GwFolder& folder, const GwEnvironment& environment, const std::string& body = "") {
  GwProcess process(folder, environment, body);
  return process.finish();
}

}  // namespace kovra::test
