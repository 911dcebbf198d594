// The gateway's connection limit, with the program run whole: runs of one program file
// share a System V semaphore of ConnectLimit slots; a server that holds the first
// requests of its connections until the test lets them go shows who is connected when.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/counting_limit.h"
#include "tests/support/limit_calls.h"
#include "tests/support/loopback.h"
#include "tests/webgateway/gateway_fixture.h"

namespace kovra::test {
namespace {

// A send that may find the peer gone (a run the test killed).
void lim_send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Greets every connection and answers each request with "<OK>"; the first request of
// each of the first `held` connections waits until the test releases that connection.
// Logs "open n" and "close n" (n counted from 0 in accept order).
class LimHoldingServer {
 public:
  explicit LimHoldingServer(int held) : held_(held), accepting_([this] { accept_loop(); }) {}
  ~LimHoldingServer() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    accepting_.join();
    for (std::thread& t : serving_) t.join();
  }

  uint16_t port() const { return listener_.port; }
  void release(int connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    released_connections_.push_back(connection);
    released_.notify_all();
  }
  std::vector<std::string> log() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
  }
  int count(const std::string& word) const {
    const std::vector<std::string> lines = log();
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(word); }));
  }

 private:
  void accept_loop() {
    while (true) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stop_) return;
      }
      pollfd p{listener_.socket.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(mutex_);
      const int n = int(connections_.size());
      log_.push_back("open " + std::to_string(n) + " after " + std::to_string(ended_connections()) + " ended");
      connections_.push_back(fd);
      serving_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  // How many connections have ended (the peer's end received, or served to its close).
  int ended_connections() const {
    int ended = 0;
    for (const int fd : connections_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (fd < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0)) ++ended;
    }
    return ended;
  }

  void serve(int fd, int n) {
    Peer peer(fd);
    lim_send(fd, std::string("<OK>:g") + '\0');
    std::string received;
    bool first = true;
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, std::size_t(got));
      for (std::size_t length; (length = gw_frame_length(received)) > 0;) {
        received.erase(0, length);
        if (first && n < held_) {
          std::unique_lock<std::mutex> hold(mutex_);
          released_.wait(hold, [&] {
            return stop_ || std::find(released_connections_.begin(), released_connections_.end(), n) !=
                                released_connections_.end();
          });
        }
        first = false;
        lim_send(fd, std::string("<OK>") + '\0');
      }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    log_.push_back("close " + std::to_string(n));
    // The descriptor closes with the peer below; shutdowns must no longer reach it.
    std::replace(connections_.begin(), connections_.end(), fd, -1);
  }

  const int held_;
  Listener listener_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<int> released_connections_;
  std::vector<int> connections_;
  std::vector<std::string> log_;
  std::vector<std::thread> serving_;
  bool stop_ = false;
  std::thread accepting_;
};

struct GatewayLimitTest : testing::Test {
  GwFolder folder;
  std::string page_path = folder.folder() + "page.kwa";

  void SetUp() override { GwFolder::write_file(page_path, "<html></html>"); }

  GwEnvironment lim_get() const {
    return {{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/shop/page.kwa"}, {"PATH_TRANSLATED", page_path}};
  }
  LimitState lim_state() const {
    LimitState state;
    EXPECT_TRUE(limit_state(folder.limit_key(), state));
    return state;
  }
};

TEST_F(GatewayLimitTest, ThirdRunConnectsOnlyAfterASlotIsGivenBack) {
  LimHoldingServer server(3);
  folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nConnectLimit=2\n");
  std::vector<std::unique_ptr<GwProcess>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::make_unique<GwProcess>(folder, lim_get()));

  LimitState state;
  ASSERT_TRUE(eventually([&] {
    return server.count("open") == 2 && limit_state(folder.limit_key(), state) && state.waiting == 1;
  })) << testing::PrintToString(server.log());
  EXPECT_EQ(state.mode, 0600u);
  EXPECT_EQ(state.free_slots, 0);

  server.release(0);
  ASSERT_TRUE(eventually([&] { return server.count("open") == 3; })) << testing::PrintToString(server.log());
  const std::vector<std::string> log = server.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "open 2 after 1 ended"), log.end()) << testing::PrintToString(log);

  server.release(1);
  server.release(2);
  for (auto& run : runs) {
    const GwResponse response = run->finish();
    EXPECT_EQ(response.status, 200) << response.raw;
    EXPECT_TRUE(response.exit.success());
  }
  EXPECT_EQ(lim_state().free_slots, 2);
}

TEST_F(GatewayLimitTest, KilledHolderGivesItsSlotBack) {
  LimHoldingServer server(1);
  folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nConnectLimit=1\n");
  GwProcess holder(folder, lim_get());
  ASSERT_TRUE(eventually([&] { return server.count("open") == 1; }));
  EXPECT_EQ(lim_state().free_slots, 0);
  holder.kill_hard();

  const GwResponse response = gw_run(folder, lim_get());
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(server.count("open"), 2);
  server.release(0);
}

TEST_F(GatewayLimitTest, WaitPastConnectWaitGivesTheBusyPage) {
  LimHoldingServer server(2);
  folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nConnectLimit=2\nConnectWait=2\n");
  GwProcess first(folder, lim_get()), second(folder, lim_get());
  ASSERT_TRUE(eventually([&] { return server.count("open") == 2; }));

  const GwResponse refused = gw_run(folder, lim_get());
  EXPECT_EQ(refused.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(refused.page.find("Failed to get a free connection slot within 2 seconds."), std::string::npos)
      << refused.page;
  EXPECT_EQ(server.count("open"), 2) << "the refused run never connected";

  server.release(0);
  server.release(1);
  EXPECT_EQ(first.finish().status, 200);
  EXPECT_EQ(second.finish().status, 200);
  EXPECT_EQ(lim_state().free_slots, 2) << "the refused run held no slot";
}

// A changed ConnectLimit counts from the next run on, while the runs before it still hold
// their slots: a raise lets that run in at once, a lowering holds it until the holders fit
// under the new limit.
TEST_F(GatewayLimitTest, ChangedLimitCountsFromTheNextRun) {
  LimHoldingServer server(4);
  const std::string section = gw_section("/shop/", server.port());
  folder.write_settings(section + "[::]\nConnectLimit=1\n");
  std::vector<std::unique_ptr<GwProcess>> runs;
  runs.push_back(std::make_unique<GwProcess>(folder, lim_get()));
  ASSERT_TRUE(eventually([&] { return server.count("open") == 1; }));

  folder.write_settings(section + "[::]\nConnectLimit=3\n");
  runs.push_back(std::make_unique<GwProcess>(folder, lim_get()));
  runs.push_back(std::make_unique<GwProcess>(folder, lim_get()));
  ASSERT_TRUE(eventually([&] { return server.count("open") == 3; })) << testing::PrintToString(server.log());

  folder.write_settings(section + "[::]\nConnectLimit=1\n");
  runs.push_back(std::make_unique<GwProcess>(folder, lim_get()));
  LimitState state;
  ASSERT_TRUE(eventually([&] { return limit_state(folder.limit_key(), state) && state.waiting == 1; }));
  EXPECT_EQ(state.limit, 1);
  for (int held = 0; held < 3; ++held) server.release(held);
  ASSERT_TRUE(eventually([&] { return server.count("open") == 4; })) << testing::PrintToString(server.log());
  const std::vector<std::string> log = server.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "open 3 after 3 ended"), log.end())
      << "the fourth run waited for all three: " << testing::PrintToString(log);

  server.release(3);
  for (auto& run : runs) EXPECT_EQ(run->finish().status, 200);
  state = lim_state();
  EXPECT_EQ(state.free_slots, 1);
  EXPECT_EQ(state.owed, 0);
}

// A one-semaphore set that an earlier version of the program left under the key (its
// count the old limit) is made anew with the limit the run read.
TEST_F(GatewayLimitTest, SetOfAnEarlierVersionIsMadeAnew) {
  LimHoldingServer server(0);
  const int old = ::semget(key_t(folder.limit_key()), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(old, 0);
  folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nConnectLimit=2\n");
  EXPECT_EQ(gw_run(folder, lim_get()).status, 200);
  const LimitState state = lim_state();
  EXPECT_NE(state.id, old);
  EXPECT_EQ(state.limit, 2);
  EXPECT_EQ(state.free_slots, 2);
}

TEST_F(GatewayLimitTest, LimitBelowOneMakesNoSemaphore) {
  LimHoldingServer server(0);
  for (const char* limit : {"0", "-3", "abc"}) {
    folder.write_settings(gw_section("/shop/", server.port()) + "[::]\nConnectLimit=" + limit + "\n");
    const GwResponse response = gw_run(folder, lim_get());
    EXPECT_EQ(response.status, 200) << limit;
    LimitState state;
    EXPECT_FALSE(limit_state(folder.limit_key(), state)) << limit;
  }
}

}  // namespace
}  // namespace kovra::test
