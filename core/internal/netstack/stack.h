#pragma once
// Inside the stack (lwIP translation units only). Everything marked "core lock" is touched only while
// lwIP's core lock is held, which is also when lwIP calls us back; what users see runs on the
// completion thread (post), never under that lock.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "netstack/lwip.h"
#include "netstack/netstack.h"

namespace tormel::netstack {

class Resolver;
class TcpConn;
struct Dial;

// Runs fn once the core lock is let go: on this thread at the end of the packets the device is handing
// in (a callback there saves a thread switch per read), else on the completion thread. Never inside a
// call a user made.
void deliver(std::function<void()> fn);

// Our receive window: at most kWindow bytes in flight towards one connection, announced with the
// smallest scale that can say it (a peer without window scaling gets 64 KiB). While many connections
// share the stack each gets its share of kWindowBudget (never under 64 KiB), so that what peers may
// send ahead of slow readers stays bounded over all of them.
constexpr size_t kWindow = size_t{2} << 20;
constexpr size_t kWindowBudget = size_t{64} << 20;
constexpr uint8_t kWindowShift = [] {
  uint8_t s = 0;
  while ((size_t{0xffff} << s) < kWindow) s++;
  return s;
}();
// Rewrites the window scale of our SYN, a packet on its way out of lwIP, to kWindowShift.
void announceWindowShift(struct pbuf* p);

// Packets lwIP sends, on their way to the device's reader, each held by one reference until it is read.
class Outbox {
 public:
  ~Outbox();
  // Core lock. While a batch of packets goes in, what lwIP sends is held and handed over at the batch's
  // end (flush), with one wake-up; false when the queue is full (lwIP's TCP retries).
  bool put(struct pbuf* p, bool batching);
  // Core lock.
  void flush();
  // Waits for packets and copies them out; fails once closed.
  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // Drops what is queued; later packets are dropped at once.
  void close();

 private:
  void append(std::span<struct pbuf* const> ps);

  std::vector<struct pbuf*> held_;  // core lock
  std::atomic<size_t> queued_{0};   // out_.size(), readable without mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<struct pbuf*> out_;
  bool closed_ = false;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  Stack(const std::vector<net::IPAddr>& local, int mtu);
  ~Stack();
  // Adds the interface and the resolver; on failure nothing of the stack remains in lwIP.
  Status start(const std::vector<net::IPAddr>& dns, const Options& options);

  int mtu() const { return mtu_; }
  Result<size_t> readPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  Status writePackets(std::span<const std::span<const uint8_t>> packets);
  // Ends the stack; idempotent.
  void shutdown();

  void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                 net::AsyncDialDone done, net::Reach reach);

  // Core lock.
  bool closed() const { return closed_; }
  struct netif* netif() { return &netif_; }
  const std::optional<ip_addr_t>& local4() const { return local4_; }
  const std::optional<ip_addr_t>& local6() const { return local6_; }
  const std::optional<ip_addr_t>& localFor(const ip_addr_t& remote) const {
    return IP_IS_V6_VAL(remote) ? local6_ : local4_;
  }
  Resolver* resolver() { return resolver_.get(); }
  // While a batch of packets goes in, reads wait for its end, so one read takes all the batch brought.
  bool deferReads() const { return inInput_; }
  void readable(TcpConn* c) { readable_.push_back(c); }
  std::set<TcpConn*> conns;               // attached to a pcb
  std::set<std::shared_ptr<Dial>> dials;  // in progress

 private:
  static err_t netifInit(struct netif* n);
  static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t* dst);
  static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t* dst);
  err_t send(struct pbuf* p);

  const int mtu_;
  std::optional<ip_addr_t> local4_, local6_;
  struct netif netif_ {};
  bool added_ = false;                  // core lock
  bool inInput_ = false;                // core lock
  std::vector<TcpConn*> readable_;      // core lock; during a batch only
  bool closed_ = false;                 // core lock
  std::atomic<bool> down_{false};       // the same, readable without the lock
  std::unique_ptr<Resolver> resolver_;  // core lock

  Outbox out_;
};

// One TCP connection. Its pcb's callbacks point at it while attached; closing it, its destruction,
// an error from lwIP or the stack's end detach it.
class TcpConn final : public net::AsyncConn {
 public:
  explicit TcpConn(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}
  ~TcpConn() override;

  void asyncRead(std::span<std::byte> buf, Done done) override;
  std::optional<Result<size_t>> readNow(std::span<std::byte> buf) override;
  bool quiet() override;
  void asyncWrite(std::span<const std::byte> buf, Done done) override;
  void shutdownWrite() override;
  void close() override;

  // Core lock.
  void attach(struct tcp_pcb* pcb, Dial* dial);
  static err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t err);
  void fillRead();
  void connected();
  // Ends the connection at once (RST) and fails what is outstanding with why.
  void abort(const Error& why);

 private:
  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static err_t onPoll(void* arg, struct tcp_pcb* pcb);
  static void onErr(void* arg, err_t err);

  // Core lock.
  struct tcp_pcb* detach();
  void closePcb();
  void release();
  std::optional<Result<size_t>> take(std::span<std::byte> buf);
  void pumpWrite();
  void failOutstanding(const Error& e);
  void doShutdown();

  const std::shared_ptr<Stack> stack_;
  // Core lock from here on.
  struct tcp_pcb* pcb_ = nullptr;
  Dial* dial_ = nullptr;  // while connecting
  std::deque<struct pbuf*> rx_;
  size_t rxOff_ = 0;  // bytes of rx_.front() already read
  bool eof_ = false;  // the peer closed its side
  bool readable_ = false;  // listed in the stack's batch
  Error err_;         // the connection failed
  bool closed_ = false, shutWanted_ = false, shutDone_ = false;
  std::span<std::byte> rbuf_;
  Done rdone_;
  std::span<const std::byte> wbuf_;
  size_t woff_ = 0;
  Done wdone_;
};

// One dial: name lookup, then the addresses in turn until one answers.
struct Dial : std::enable_shared_from_this<Dial> {
  std::shared_ptr<Stack> stack;
  std::string what;  // "dial tcp host:port", in front of every error
  net::AsyncDialDone done;
  Registration reg;
  bool want4 = true, want6 = true;
  std::vector<ip_addr_t> addrs;
  size_t next = 0;
  uint16_t port = 0;
  std::shared_ptr<TcpConn> conn;  // the attempt in progress
  Error last;
  bool finished = false;

  // Core lock.
  void tryNext();
  void connected();
  void connectFailed(const Error& e);
  void cancel(const Error& why);
  void finish(Result<net::AsyncConnPtr> r);
};

}  // namespace tormel::netstack
