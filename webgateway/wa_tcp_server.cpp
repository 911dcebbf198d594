/*
 * Runs a listening socket, in thread mode with one server thread and a pool of client threads.
 * Open binds, listens and resumes the server thread, which waits for a connection and wakes a
 * suspended pool thread. That thread accepts the connection itself, runs the accept handler and
 * suspends again. Close works in the opposite direction: it wakes the waiting threads, joins them
 * and only then gives up the descriptor.
 */
#include "webgateway/wa_tcp_server.h"

#include <string>

#include "platform/socket_calls.h"
#include "platform/tcp_stream.h"

namespace kovra {

namespace {

constexpr int kBacklog = 5;

// Set by each client thread for itself, so GetThreadObject called in an accept handler finds the
// pool thread running it, and gives null on other threads.
thread_local TClientSocketThread* t_client_thread = nullptr;

// One mutex for the whole process: SyncProc calls of different servers also take turns. It is not
// recursive, so a SyncProc must not call ExecuteSyncProc.
std::mutex& sync_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

SuspendableThread::SuspendableThread() : thread_([this] { Run(); }) {}

SuspendableThread::~SuspendableThread() { Finish(); }

void SuspendableThread::Run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Terminate ends this wait too, so a thread that was never resumed can still be joined; the
    // test below then skips Execute.
    resumed_.wait(lock, [this] { return !suspended_ || terminated_; });
  }
  if (!terminated_) Execute();
}

void SuspendableThread::Resume() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
  }
  resumed_.notify_all();
}

void SuspendableThread::Terminate() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  resumed_.notify_all();
}

bool SuspendableThread::Suspended() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

void SuspendableThread::Suspend() {
  std::unique_lock<std::mutex> lock(mutex_);
  suspended_ = true;
  resumed_.wait(lock, [this] { return !suspended_ || terminated_; });
}

void SuspendableThread::Finish() {
  Terminate();
  // A derived destructor may have called Finish already; joinable makes the second call do
  // nothing.
  if (thread_.joinable()) thread_.join();
}

TCustomTcpServer::TCustomTcpServer() = default;

TCustomTcpServer::~TCustomTcpServer() {
  OnListening = nullptr;
  Close();
}

void TCustomTcpServer::SetServerBlockMode(TServerSocketBlockMode mode) {
  if (mode == server_block_mode_) return;
  // Must come before the mode changes, because Close reads the old mode to decide whether there is
  // a server thread to stop.
  Close();
  server_block_mode_ = mode;
  SetBlockMode(mode == TServerSocketBlockMode::bmThreadBlocking ? TServerSocketBlockMode::bmBlocking : mode);
}

void TCustomTcpServer::Open() {
  TIpSocket::Open();
  if (!Active() || !Bind() || !Listen(kBacklog)) return;
  if (server_block_mode_ == TServerSocketBlockMode::bmThreadBlocking) GetServerSocketThread().Resume();
}

void TCustomTcpServer::Close() {
  // A shut-down listening socket wakes the server thread's wait and the client threads'
  // accepts.
  if (Active()) platform_socket_shutdown(Handle(), SocketDirection::both);
  listening_ = false;
  // The threads are joined while the descriptor is still held, so none of them can use a number
  // the system has given to another socket. Call Close from outside these threads, as a thread
  // cannot join itself.
  if (server_block_mode_ == TServerSocketBlockMode::bmThreadBlocking) StopServerThread();
  TIpSocket::Close();
}

void TCustomTcpServer::StopServerThread() { server_thread_.reset(); }

bool TCustomTcpServer::Listen(int backlog) {
  if (Active() && !listening_) {
    listening_ = ErrorCheck(platform_socket_listen(Handle(), backlog)) == 0;
    if (listening_ && OnListening) OnListening(*this);
  }
  return listening_;
}

bool TCustomTcpServer::Accept() {
  // The client is local, so its connection lasts only as long as the accept handler runs.
  TCustomIpClient client;
  return Accept(client);
}

bool TCustomTcpServer::Accept(TCustomIpClient& client) {
  SocketAddress peer;
  const int handle = Checked(platform_ipv4_socket_accept(Handle(), peer.address, peer.port));
  if (handle < 0) return false;
  client.SetDomain(Domain());
  client.SetSockType(SockType());
  client.SetProtocol(Protocol());
  client.SetBlockMode(BlockMode());
  client.SetRemoteHost(platform_ipv4_text(peer.address));
  client.SetRemotePort(std::to_string(peer.port));
  // The handle goes in last because the domain, type and protocol setters close an open socket
  // when their value changes.
  client.AdoptConnection(handle);
  DoAccept(client);
  return true;
}

bool TCustomTcpServer::WaitForConnection() {
  bool readable = false;
  bool error = false;
  return Select(&readable, nullptr, &error, -1) && readable && !error;
}

TServerSocketThread& TCustomTcpServer::GetServerSocketThread() {
  if (!server_thread_) {
    server_thread_ = std::make_unique<TServerSocketThread>(this);
    server_thread_->GetThreadHook = [this] { return GetThread(); };
  }
  return *server_thread_;
}

void TCustomTcpServer::SetServerSocketThread(std::unique_ptr<TServerSocketThread> thread) {
  if (thread.get() == server_thread_.get()) return;
  Close();
  server_thread_ = std::move(thread);
}

// The pool takes ownership of the thread that the handler supplies, so it must be a new heap
// object each time. Null makes the pool create its own.
TClientSocketThread* TCustomTcpServer::GetThread() {
  TClientSocketThread* thread = nullptr;
  if (OnGetThread) OnGetThread(*this, thread);
  return thread;
}

void TCustomTcpServer::DoAccept(TCustomIpClient& client) {
  if (OnAccept) OnAccept(*this, client);
}

TClientSocketThread* TCustomIpClient::GetThreadObject() const { return t_client_thread; }

void TClientSocketThread::ExecuteSyncProc() {
  const std::lock_guard<std::mutex> lock(sync_lock());
  SyncProc();
}

void TClientSocketThread::Execute() {
  t_client_thread = this;
  while (!Terminated()) {
    if (server_thread_ && !server_thread_->Terminated() && server_thread_->Server()) {
      TCustomIpClient client;
      server_thread_->Server()->Accept(client);
    }
    if (!Terminated()) Suspend();
  }
}

TServerSocketThread::~TServerSocketThread() {
  // Joined first, since Execute still uses pool_ and server_ until it returns.
  Finish();
  ClearThreadPool();
}

void TServerSocketThread::SetThreadCacheSize(int size) { thread_cache_size_ = size; }

void TServerSocketThread::ClearThreadPool() {
  // All are told to stop before the first is destroyed and joined, so they wind down together.
  for (const auto& thread : pool_) thread->Terminate();
  pool_.clear();
}

void TServerSocketThread::AddClientSocketThread(std::unique_ptr<TClientSocketThread> thread) {
  pool_.push_back(std::move(thread));
}

TClientSocketThread* TServerSocketThread::FetchClientSocketThread() {
  // Starts after the thread handed out last: with three threads and last_handed_out_ at 1, the
  // slots tried are 2, 0, 1. An empty pool skips the loop and so the division by its size.
  for (size_t step = 1; step <= pool_.size(); ++step) {
    const size_t slot = (last_handed_out_ + step) % pool_.size();
    if (pool_[slot]->Suspended()) {
      last_handed_out_ = slot;
      return pool_[slot].get();
    }
  }
  // With the pool full and no thread suspended the caller gets null, and the connection stays
  // waiting for a later turn.
  if (int(pool_.size()) >= thread_cache_size_) return nullptr;
  TClientSocketThread* supplied = GetThreadHook ? GetThreadHook() : nullptr;
  AddClientSocketThread(supplied ? std::unique_ptr<TClientSocketThread>(supplied) : CreateThread());
  last_handed_out_ = pool_.size() - 1;
  return pool_.back().get();
}

std::unique_ptr<TClientSocketThread> TServerSocketThread::CreateThread() {
  return std::make_unique<TClientSocketThread>(this);
}

void TServerSocketThread::Execute() {
  while (!Terminated() && server_) {
    if (!server_->Listening()) break;
    if (server_->WaitForConnection() && !Terminated()) {
      if (TClientSocketThread* thread = FetchClientSocketThread()) thread->Resume();
      // The listening socket stays readable until the connection is accepted, so this gives the
      // resumed thread a chance to take it before the next test.
      std::this_thread::yield();
    }
  }
}

}  // namespace kovra
