/*
 * Lets a device run in a test without real time, sockets or a kernel interface. A packet pushed
 * into a MemoryTun's toDevice is sealed by the device and sent through its MemoryBind to the
 * MemoryNetwork, which queues it for the bind attached at the destination. That bind's device
 * opens it and leaves the plaintext in its own tunnel's fromDevice. BlockingQueue carries the data
 * at each of these hand-overs, and closing one is what ends a blocked read. Time moves when the
 * test calls ManualClock::advance, and DeviceInspector shows the device's inner state.
 */
#pragma once
// Test doubles: a manual clock, an in-memory UDP network and an in-memory tunnel device.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/eventually.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "wireguard/device_impl.h"
#include "wireguard/tun.h"

namespace tormel::wireguard {

using namespace std::chrono_literals;

// Both clocks move together and under one lock.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const override {
    // advance() does not signal cv, so this waits at most a real millisecond and may return before
    // the deadline. The caller has to look at the time again and come back.
    if (now() < deadline) cv.wait_for(lk, 1ms);
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  // Puts a default TimePoint{} 1000 hours in the past instead of at the present moment.
  TimePoint now_ = TimePoint{} + 1000h;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point{} + 1'700'000'000s;
};

// An unbounded first-in, first-out queue for several threads. Closing it wakes the waiters but
// does not stop push().
template <class T>
class BlockingQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits for an item, or returns nullopt after `wait` or once closed.
  std::optional<T> pop(std::chrono::milliseconds wait = 2000ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return closed_ || !q_.empty(); });
    // Tests for emptiness and not for closed_, so items queued before close() still come out. With
    // a wait of 0 ms this takes what is there or returns at once.
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
    // What was left from before the close is thrown away.
    q_.clear();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

struct Wire {
  std::vector<uint8_t> data;
  Endpoint from, to;
};

// Datagrams between in-memory binds; every one is recorded, and a filter can drop them.
class MemoryNetwork {
 public:
  using Port = BlockingQueue<std::pair<std::vector<uint8_t>, Endpoint>>;
  // Called with mu_ held, so it must not call back into the network, which would deadlock.
  std::function<bool(const Wire&)> pass;  // false drops the datagram

  void attach(const Endpoint& e, std::shared_ptr<Port> p) {
    std::lock_guard lk(mu_);
    ports_[e] = std::move(p);
  }
  void detach(const Endpoint& e) {
    std::lock_guard lk(mu_);
    ports_.erase(e);
  }
  void deliver(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
    Wire w{{data.begin(), data.end()}, from, to};
    std::shared_ptr<Port> port;
    {
      std::lock_guard lk(mu_);
      // Logged before the filter and the lookup, so the log also holds datagrams that were dropped
      // or had no receiver.
      log_.push_back(w);
      if (pass && !pass(w)) return;
      auto it = ports_.find(to);
      if (it == ports_.end()) return;
      port = it->second;
    }
    // Pushed after mu_ is released; the shared pointer keeps the queue alive if its bind detaches
    // meanwhile.
    port->push({std::move(w.data), from});
  }
  std::vector<Wire> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Messages of a type sent from an endpoint.
  size_t count(const Endpoint& from, uint8_t type) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& w : log_)
      if (w.from == from && !w.data.empty() && w.data[0] == type) ++n;
    return n;
  }
  void clearLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }
  // Every datagram sent so far has been taken by its receiver.
  bool drained() {
    std::lock_guard lk(mu_);
    // An empty queue shows that the datagrams were taken, not that the device has finished with
    // them.
    for (auto& [e, port] : ports_)
      if (port->size() > 0) return false;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<Endpoint, std::shared_ptr<Port>> ports_;
  std::vector<Wire> log_;
};

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork> net, IpAddr addr) : net_(std::move(net)), addr_(addr) {}
  ~MemoryBind() override { close(); }
  // Port 0 takes the next number of a counter that starts at 40000 and is shared by the binds, so
  // two of them get different ports.
  Result<uint16_t> open(uint16_t port) override {
    close();
    static std::atomic<uint16_t> next{40000};
    self_ = {addr_, port ? port : next++};
    // A fresh queue for each opening, since a closed one would make receive fail.
    port_ = std::make_shared<MemoryNetwork::Port>();
    net_->attach(self_, port_);
    return self_.port;
  }
  size_t receivers() const override { return 1; }
  Result<size_t> receive(size_t, std::span<Datagram> msgs) override {
    auto port = port_;
    if (!port) return fail("closed");
    // The long wait stands for blocking until data or close().
    auto item = port->pop(std::chrono::hours(1));
    if (!item) return fail("closed");
    size_t n = 0;
    for (;;) {
      auto& [data, from] = *item;
      Datagram& d = msgs[n++];
      // A datagram longer than the buffer is cut to fit.
      d.size = std::min(data.size(), d.buf.size());
      std::copy_n(data.begin(), d.size, d.buf.begin());
      d.from = from;
      if (n == msgs.size() || port->size() == 0) break;
      item = port->pop(0ms);
      if (!item) break;
    }
    return n;
  }
  Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
    if (!port_ || port_->closed()) return fail("closed");
    for (auto d : datagrams) net_->deliver(self_, to, d);
    return ok();
  }
  Status setMark(uint32_t) override { return ok(); }
  void close() override {
    // port_ is kept after closing, so send can see that it is closed. Closing again does no harm.
    if (!port_) return;
    net_->detach(self_);
    port_->close();
  }
  Endpoint self() const { return self_; }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  IpAddr addr_;
  Endpoint self_;
  std::shared_ptr<MemoryNetwork::Port> port_;
};

// The test plays the system's part: it pushes into toDevice what the device should send, and pops
// from fromDevice what the device received.
class MemoryTun final : public TunnelDevice {
 public:
  Result<std::string> name() const override { return std::string("mem0"); }
  int mtu() const override { return 1420; }
  // Waits for a packet, then takes what else is queued, up to bufs.size().
  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    auto p = toDevice.pop(std::chrono::hours(1));
    if (!p) return fail("closed");
    size_t n = 0;
    for (;;) {
      sizes[n] = std::min(p->size(), bufs[n].size());
      std::copy_n(p->begin(), sizes[n], bufs[n].begin());
      // Stops at a full batch or an empty queue, so once one packet has arrived, read does not
      // block for more.
      if (++n == bufs.size() || toDevice.size() == 0) break;
      p = toDevice.pop(std::chrono::milliseconds(0));
      if (!p) break;
    }
    return n;
  }
  Status write(std::span<const std::span<const uint8_t>> packets) override {
    for (auto p : packets) fromDevice.push({p.begin(), p.end()});
    return ok();
  }
  void close() override {
    closed = true;
    toDevice.close();
  }
  BlockingQueue<std::vector<uint8_t>> toDevice, fromDevice;
  std::atomic<bool> closed{false};
};

// The counting and session checks take the locks that guard what they read, so they can run beside
// the device's threads.
class DeviceInspector {
 public:
  static Device::Impl& impl(Device& d) { return *d.impl_; }
  static uint64_t timerPasses(Device& d) { return d.impl_->timerPasses.load(); }
  static size_t receiverThreads(Device& d) {
    std::shared_lock lk(d.impl_->mu);
    return d.impl_->receiverThreads.size();
  }
  static size_t threadsEachWay(Device& d) { return d.impl_->workers; }
  static size_t indices(Device& d) {
    std::lock_guard lk(d.impl_->indexMu);
    return d.impl_->indices.size();
  }
  // Whether the first peer holds a previous, current or next session.
  static bool hasSessions(Device& d) {
    auto& i = *d.impl_;
    // Device lock first, then the peer's, the same order as in timerLoop and runTimers.
    std::shared_lock lk(i.mu);
    for (auto& p : i.peers) {
      std::lock_guard pl(p->mu);
      if (p->previous || p->current || p->next) return true;
    }
    return false;
  }
};

// An IPv4 packet with the given addresses and payload (no options, checksum left zero).
inline std::vector<uint8_t> ipv4Packet(std::string_view src, std::string_view dst, std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  // The total length, header included, goes high byte first: a payload of 300 bytes gives 320,
  // stored as 1 and 64.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  // The results are used unchecked, so both arguments must be valid IPv4 addresses.
  auto s = IpAddr::parse(src), d = IpAddr::parse(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// Reads lines of the form key=value. The split is at the first equals sign, so "a=b=c" gives "b=c"
// for a; a line without one is skipped, and a repeated key keeps its last value.
inline std::map<std::string, std::string> parseGet(const std::string& text) {
  std::map<std::string, std::string> m;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // On a last line without a newline the count is huge, and substr cuts it to the end of the
    // text.
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace tormel::wireguard
