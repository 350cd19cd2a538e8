// The blocking form of the stack's connections, for callers that have a thread to spare (the latency
// probe, tools): each call starts the event-driven operation and waits for its callback.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "netstack/netstack.h"

namespace tormel::netstack {

namespace {

// One result handed from a callback to the thread that waits for it.
template <class T>
class Slot {
 public:
  std::function<void(T)> setter() {
    return [this](T v) {
      std::lock_guard lk(mu_);
      value_.emplace(std::move(v));
      cv_.notify_all();
    };
  }
  T wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class BlockingConn final : public net::Conn {
 public:
  explicit BlockingConn(net::AsyncConnPtr c) : c_(std::move(c)) {}
  ~BlockingConn() override { c_->close(); }

  Result<size_t> read(std::span<std::byte> buf) override {
    std::lock_guard one(readMu_);
    c_->asyncRead(buf, reads_.setter());
    return reads_.wait();
  }
  Result<size_t> write(std::span<const std::byte> buf) override {
    std::lock_guard one(writeMu_);
    c_->asyncWrite(buf, writes_.setter());
    return writes_.wait();
  }
  // Fails a blocked read or write at once.
  Status close() override {
    c_->close();
    return ok();
  }

 private:
  net::AsyncConnPtr c_;
  std::mutex readMu_, writeMu_;
  Slot<Result<size_t>> reads_, writes_;
};

}  // namespace

net::ConnResult Net::dialContext(const Context& ctx, const std::string& network, const std::string& address) {
  Slot<Result<net::AsyncConnPtr>> dialed;
  asyncDial(ctx, network, address, dialed.setter());
  auto c = dialed.wait();
  if (!c) return fail(c.error());
  return std::make_unique<BlockingConn>(std::move(*c));
}

}  // namespace tormel::netstack
