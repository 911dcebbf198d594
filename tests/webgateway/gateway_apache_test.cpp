// The gateway under a real web server: Debian's Apache (apache2-bin) with a private
// configuration in a temporary folder, listening on a free loopback port, runs the
// copied nph-kovrawa as a non-parsed-header CGI program; curl makes the requests, and
// the scripted fake server stands in for the database server. Skipped where Apache or
// curl is not installed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/fake_server.h"
#include "tests/support/loopback.h"
#include "tests/support/probe_runner.h"
#include "tests/webgateway/gateway_fixture.h"

namespace kovra::test {
namespace {

constexpr char kApacheProgram[] = "/usr/sbin/apache2";
constexpr char kApacheModules[] = "/usr/lib/apache2/modules/";
constexpr char kCurlProgram[] = "/usr/bin/curl";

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
  ApacheServer(const std::string& root, const std::string& cgi_folder, const std::string& pages)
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
            "<Directory \"" + pages + "\">\n  Require all granted\n</Directory>\n" + "ScriptAlias /cgi-bin/ \"" +
            cgi_folder + "\"\n<Directory \"" + cgi_folder + "\">\n  Require all granted\n</Directory>\n";
    GwFolder::write_file(root_ + "apache.conf", conf);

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
  std::string logs() const { return read_file(root_ + "apache.out") + read_file(root_ + "error.log"); }

 private:
  std::string root_;
  uint16_t port_;
  pid_t pid_ = -1;
};

struct GatewayApacheTest : testing::Test {
  ApacheFolder temporary;
  std::unique_ptr<GwFolder> cgi;
  std::unique_ptr<ApacheServer> apache;

  void SetUp() override {
    if (access(kApacheProgram, X_OK) != 0 || access(kCurlProgram, X_OK) != 0)
      GTEST_SKIP() << "apache2-bin or curl is not installed";
    ASSERT_FALSE(temporary.path().empty());
    cgi = std::make_unique<GwFolder>(temporary.path() + "cgi/");
    std::filesystem::permissions(cgi->folder(), std::filesystem::perms(0755));
    std::filesystem::create_directories(temporary.path() + "pages/shop");
    GwFolder::write_file(temporary.path() + "pages/shop/page.kwa", "<html></html>");
    apache = std::make_unique<ApacheServer>(temporary.path(), cgi->folder(), temporary.path() + "pages");
    ASSERT_TRUE(apache->started()) << apache->logs();
  }
  void TearDown() override {
    if (!apache) return;
    apache->stop();
    const std::string logs = apache->logs();
    EXPECT_EQ(logs.find("Sanitizer"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("runtime error"), std::string::npos) << logs;
    if (HasFailure()) std::cout << "Apache's logs:\n" << logs;
  }

  // curl -i of a path below /cgi-bin/nph-kovrawa, with more curl arguments.
  GwResponse curl(const std::string& path, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"-s", "-i", "--max-time", "120"});
    arguments.push_back("http://127.0.0.1:" + std::to_string(apache->port()) + "/cgi-bin/nph-kovrawa" + path);
    const ProbeResult result = run_program(kCurlProgram, arguments);
    EXPECT_TRUE(result.exit.success()) << result.err;
    return gw_response(result.out);
  }
};

TEST_F(GatewayApacheTest, GatewayWritesTheWholeResponse) {
  const GwResponse missing = curl("/shop/page.kwa");
  EXPECT_EQ(missing.status_line, "HTTP/1.0 500 Internal Server Error") << missing.raw;
  EXPECT_NE(missing.page.find("Failed to open settings file " + cgi->settings_path()), std::string::npos)
      << missing.page;

  FakeServer server(gw_answering_script());
  cgi->write_settings(gw_section("/shop/", server.port()));
  std::filesystem::permissions(cgi->settings_path(), std::filesystem::perms(0644));
  const GwResponse page = curl("/shop/page.kwa");
  EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK") << page.raw;
  const std::string head = page.raw.substr(0, page.raw.find("\r\n\r\n"));
  EXPECT_EQ(head.find("HTTP/1.", 1), std::string::npos) << "one status line, the gateway's own:\n" << head;
  server.wait_ended();
  const std::vector<GwFrame> frames = gw_frames(server.frames());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().text, "zn \"USER\"");
  bool translated = false;
  for (const GwFrame& frame : frames)
    if (frame.text == "%CGI(\"PATH_TRANSLATED\")")
      translated = frame.value == temporary.path() + "pages/shop/page.kwa";
  EXPECT_TRUE(translated) << "Apache makes PATH_TRANSLATED from the page folder";

  const GwResponse outside = curl("/elsewhere/page.kwa");
  EXPECT_EQ(outside.status, 404) << outside.raw;
}

TEST_F(GatewayApacheTest, UploadReachesKeyInChunks) {
  FakeServer server(gw_answering_script());
  cgi->write_settings(gw_section("/shop/", server.port()));
  std::filesystem::permissions(cgi->settings_path(), std::filesystem::perms(0644));
  std::string upload(100000, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 7) upload[i] = char('a' + i % 26);
  const std::string upload_path = temporary.path() + "upload.bin";
  GwFolder::write_file(upload_path, upload);

  const GwResponse response = curl("/shop/page.kwa", {"-F", "file=@" + upload_path});
  EXPECT_EQ(response.status, 200) << response.raw;
  server.wait_ended();
  std::vector<std::pair<std::string, std::size_t>> chunks;
  std::string joined;
  for (const GwFrame& frame : gw_frames(server.frames()))
    if (frame.letter == 'w' && frame.text.starts_with("%KEY(")) {
      chunks.emplace_back(frame.text, frame.value.size());
      joined += frame.value;
    }
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"%KEY(\"file\",\"1\",\"1\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"2\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"3\")", 32767},
                                                                     {"%KEY(\"file\",\"1\",\"4\")", 1699}};
  EXPECT_EQ(chunks, expected);
  EXPECT_TRUE(joined == upload) << "the upload's bytes arrive whole";
}

}  // namespace
}  // namespace kovra::test
