// Debian's Apache (apache2-bin) with a private configuration in a temporary folder,
// listening on a free loopback port: the server's own lines, and the gateway's lines as
// the README has the user set them up, from webgateway/examples/apache-kovra.conf with
// its folder line changed to the test's CGI folder. curl -i makes the requests to the
// gateway nph-kovrawa there, at /kwa.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/probe_runner.h"
#include "tests/webgateway/gateway_fixture.h"

namespace kovra::test {

inline constexpr char kApacheProgram[] = "/usr/sbin/apache2";
inline constexpr char kApacheModules[] = "/usr/lib/apache2/modules/";
inline constexpr char kCurlProgram[] = "/usr/bin/curl";

// Whether Apache and curl are installed, for the tests that skip without them.
inline bool apache_installed() { return access(kApacheProgram, X_OK) == 0 && access(kCurlProgram, X_OK) == 0; }

// A temporary folder readable by others (Apache's children may run as nobody); removed
// with everything in it.
class ApacheFolder {
 public:
  ApacheFolder() {
    char name[] = "/tmp/kovra-apache-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = std::string(name) + "/";
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~ApacheFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ApacheFolder(const ApacheFolder&) = delete;
  ApacheFolder& operator=(const ApacheFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Apache in the foreground on its own configuration; stopped with SIGTERM, waiting for
// its end.
class ApacheServer {
 public:
  // `more_lines` go at the end of Apache's configuration (a bench's own CGI).
  ApacheServer(const std::string& root, const std::string& cgi_folder, const std::string& pages,
               const std::string& more_lines = "")
      : root_(root), port_(free_port()) {
    std::filesystem::create_directories(root_ + "run");
    std::filesystem::permissions(root_ + "run", std::filesystem::perms(0755));
    GwFolder::write_file(root_ + "mime.types", "");
    std::string conf = "ServerRoot \"" + root_ + "\"\nListen 127.0.0.1:" + std::to_string(port_) +
                       "\nServerName 127.0.0.1\nPidFile \"" + root_ + "apache.pid\"\nErrorLog \"" + root_ +
                       "error.log\"\nLogLevel info\nDefaultRuntimeDir \"" + root_ + "run\"\nMutex file:" + root_ +
                       "run default\nTypesConfig \"" + root_ + "mime.types\"\n";
    for (const char* module : {"mpm_prefork", "cgi", "alias", "authz_core", "mime"})
      conf += "LoadModule " + std::string(module) + "_module " + kApacheModules + "mod_" + module + ".so\n";
    if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    conf += "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\nDocumentRoot \"" + pages + "\"\n" +
            "<Directory \"" + pages + "\">\n  Require all granted\n</Directory>\n" + "Include \"" + root_ +
            "kovra.conf\"\n" + more_lines;
    GwFolder::write_file(root_ + "apache.conf", conf);
    GwFolder::write_file(root_ + "kovra.conf", gateway_lines(cgi_folder));

    std::string program = kApacheProgram, f = "-f", conf_path = root_ + "apache.conf", foreground = "-DFOREGROUND";
    char* argv[] = {program.data(), f.data(), conf_path.data(), foreground.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = root_ + "apache.out";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A process group of its own: its stop signals the whole group it is in.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* environment[] = {nullptr};
    if (posix_spawn(&pid_, kApacheProgram, &actions, &attributes, argv, environment) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ApacheServer() { stop(); }
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // Listening, or ended before it listened.
  bool started() {
    return pid_ > 0 && eventually([&] { return try_connect(port_).ok() || platform_reap_child(pid_).exited; }) &&
           try_connect(port_).ok();
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!platform_wait_child(pid_, kHangMs).exited) {
      kill(pid_, SIGKILL);
      platform_wait_child(pid_, -1);
    }
    pid_ = -1;
  }
  uint16_t port() const { return port_; }
  // The example's gateway lines with its folder line naming `cgi_folder`.
  static std::string gateway_lines(std::string cgi_folder) {
    const std::string example = read_file(std::string(KOVRA_GATEWAY_EXAMPLES_DIR) + "/apache-kovra.conf");
    const std::string folder_line = "Define KOVRA_GATEWAY /srv/kovra/gateway\n";
    const std::size_t at = example.find(folder_line);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the example names no folder as the README says: " << example;
      return example;
    }
    if (cgi_folder.ends_with('/')) cgi_folder.pop_back();
    return example.substr(0, at) + "Define KOVRA_GATEWAY " + cgi_folder + "\n" + example.substr(at + folder_line.size());
  }
  std::string logs() const { return read_file(root_ + "apache.out") + read_file(root_ + "error.log"); }

 private:
  std::string root_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// The gateway under Apache: one temporary folder holds Apache's files, the CGI folder
// "cgi/" with nph-kovrawa and its kwa.ini, and the page folder "pages/".
struct ApacheGateway {
  ApacheFolder temporary;
  std::unique_ptr<GwFolder> cgi;
  std::unique_ptr<ApacheServer> apache;

  std::string pages() const { return temporary.path() + "pages/"; }
  // Starts Apache, with `more_lines` at the end of its configuration; the settings come
  // later (write_settings).
  void start(const std::string& more_lines = "") {
    ASSERT_FALSE(temporary.path().empty());
    cgi = std::make_unique<GwFolder>(temporary.path() + "cgi/");
    std::filesystem::permissions(cgi->folder(), std::filesystem::perms(0755));
    std::filesystem::create_directories(pages());
    std::filesystem::permissions(pages(), std::filesystem::perms(0755));
    apache = std::make_unique<ApacheServer>(temporary.path(), cgi->folder(), pages(), more_lines);
    ASSERT_TRUE(apache->started()) << apache->logs();
  }
  // kwa.ini, readable by Apache's children.
  void write_settings(const std::string& text) const {
    cgi->write_settings(text);
    std::filesystem::permissions(cgi->settings_path(), std::filesystem::perms(0644));
  }
  // A page below the page folder, its folders made readable.
  void write_page(const std::string& path, const std::string& bytes) const {
    const std::filesystem::path full = pages() + path;
    std::filesystem::create_directories(full.parent_path());
    for (std::filesystem::path folder = full.parent_path(); folder.string().size() >= pages().size();
         folder = folder.parent_path())
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    GwFolder::write_file(full, bytes);
    std::filesystem::permissions(full, std::filesystem::perms(0644));
  }
  // Stops Apache; its logs must hold no sanitizer report. Printed when the test failed.
  void stop() {
    if (!apache) return;
    apache->stop();
    const std::string logs = apache->logs();
    EXPECT_EQ(logs.find("Sanitizer"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("runtime error"), std::string::npos) << logs;
    if (testing::Test::HasFailure()) std::cout << "Apache's logs:\n" << logs;
    apache.reset();
  }
  // The gateway's address: http://127.0.0.1:<port>/kwa.
  std::string gateway_url() const { return "http://127.0.0.1:" + std::to_string(apache->port()) + "/kwa"; }
  // curl -i of a path below the gateway's address, with more curl arguments.
  GwResponse curl(const std::string& path, std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), {"-s", "-i", "--max-time", "120"});
    arguments.push_back(gateway_url() + path);
    const ProbeResult result = run_program(kCurlProgram, arguments);
    EXPECT_TRUE(result.exit.success()) << result.err;
    return gw_response(result.out);
  }
};

}  // namespace kovra::test
