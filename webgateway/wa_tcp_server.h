// The thread-pooled TCP server: TCustomTcpServer and TTcpServer listen, accept into
// clients and, in bmThreadBlocking, let a server thread hand every connection to a
// pooled client thread, which accepts it and runs OnAccept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "webgateway/wa_ip_socket.h"

namespace kovra {

class TServerSocketThread;
using TSocketAcceptEvent = std::function<void(TBaseSocket& sender, TCustomIpClient& client)>;
using TGetThreadEvent = std::function<void(TBaseSocket& sender, TClientSocketThread*& thread)>;

// A thread that is created suspended: Resume lets it run Execute, and the thread may
// park itself again with Suspend until the next Resume. Derived classes call Finish in
// their destructor: it terminates the thread, resumes it and waits for its end.
class SuspendableThread {
 public:
  SuspendableThread();
  SuspendableThread(const SuspendableThread&) = delete;
  SuspendableThread& operator=(const SuspendableThread&) = delete;
  virtual ~SuspendableThread();

  void Resume();
  void Terminate();
  bool Terminated() const { return terminated_; }
  bool Suspended() const;

 protected:
  virtual void Execute() = 0;
  // Parks the calling thread (this object's own) until Resume or Terminate.
  void Suspend();
  void Finish();

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable resumed_;
  bool suspended_ = true;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

class TCustomTcpServer : public TIpSocket {
 public:
  TCustomTcpServer();
  ~TCustomTcpServer() override;

  TServerSocketBlockMode ServerBlockMode() const { return server_block_mode_; }
  void SetServerBlockMode(TServerSocketBlockMode mode);
  bool Listening() const { return listening_; }

  void Open() override;
  void Close() override;
  bool Listen(int backlog);
  // Accepts into a temporary client that is freed afterwards.
  bool Accept();
  // Accepts into `client`: active and connected with the new socket, the server's
  // domain, type, protocol and block mode, the peer's address and port; then OnAccept.
  bool Accept(TCustomIpClient& client);
  // Waits without limit for a connection; true when one is ready without error.
  bool WaitForConnection();

  TServerSocketThread& GetServerSocketThread();
  void SetServerSocketThread(std::unique_ptr<TServerSocketThread> thread);
  // The client thread that OnGetThread supplies (the pool owns it from then on), or null.
  TClientSocketThread* GetThread();

  TSocketAcceptEvent OnAccept;
  TGetThreadEvent OnGetThread;
  TSocketNotifyEvent OnListening;

 protected:
  virtual void DoAccept(TCustomIpClient& client);

 private:
  void StopServerThread();

  TServerSocketBlockMode server_block_mode_ = TServerSocketBlockMode::bmThreadBlocking;
  std::atomic<bool> listening_{false};
  std::unique_ptr<TServerSocketThread> server_thread_;
};

class TTcpServer : public TCustomTcpServer {};

class TClientSocketThread : public SuspendableThread {
 public:
  explicit TClientSocketThread(TServerSocketThread* server_thread) : server_thread_(server_thread) {}
  ~TClientSocketThread() override { Finish(); }

  TServerSocketThread* ServerSocketThread() const { return server_thread_; }
  // Runs SyncProc while holding the process's one synchronisation lock.
  void ExecuteSyncProc();

 protected:
  void Execute() override;
  virtual void SyncProc() {}

 private:
  TServerSocketThread* server_thread_;
};

class TServerSocketThread : public SuspendableThread {
 public:
  explicit TServerSocketThread(TCustomTcpServer* server) : server_(server) {}
  ~TServerSocketThread() override;

  TCustomTcpServer* Server() const { return server_; }
  int ThreadCacheSize() const { return thread_cache_size_; }
  void SetThreadCacheSize(int size);
  // Terminates every pool thread, resumes the suspended ones and waits for their end.
  void ClearThreadPool();
  std::function<TClientSocketThread*()> GetThreadHook;

 protected:
  void Execute() override;
  virtual std::unique_ptr<TClientSocketThread> CreateThread();

 private:
  void AddClientSocketThread(std::unique_ptr<TClientSocketThread> thread);
  TClientSocketThread* FetchClientSocketThread();

  TCustomTcpServer* server_;
  int thread_cache_size_ = 10;
  size_t last_handed_out_ = 0;
  std::vector<std::unique_ptr<TClientSocketThread>> pool_;
};

}  // namespace kovra
