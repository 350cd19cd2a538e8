// One client connection: the buffered reader over it, its read deadlines, the outgoing connections it
// opens and the relay both ways between them. The first byte the client sends chooses SOCKS5
// (socks5.cpp) or HTTP (forward.cpp).
#include <algorithm>
#include <cstring>

#include "proxy/destination.h"
#include "proxy/proxy_detail.h"

namespace tormel::proxy::detail {

namespace {

constexpr size_t ReaderSize = 4096;  // the buffered reader over each client connection
constexpr size_t RelayStart = 2048;  // destination to client in a tunnel: a quiet one holds little

auto upDial(net::AsyncDialer& d, Context ctx, std::string address) {
  return contractOp<AsyncConnPtr>([&d, ctx = std::move(ctx), address = std::move(address)](auto done) {
    d.asyncDial(ctx, "tcp", address, std::move(done));
  });
}

}  // namespace

Session::Session(ProxyCore& core, tcp::socket sock)
    : core_(core),
      sock_(std::move(sock)),
      deadline_(sock_.get_executor()),
      buf_(std::make_unique_for_overwrite<char[]>(ReaderSize)),
      cap_(ReaderSize),
      silence_(sock_.get_executor()) {}

void Session::start(std::shared_ptr<Session> s) {
  auto ex = s->sock_.get_executor();
  asio::co_spawn(ex, run(std::move(s)), asio::detached);
}

void Session::close() {
  closed_ = true;
  error_code ignored;
  sock_.close(ignored);
  deadline_.cancel();
  stopSilence();
  if (up_) up_->close();
}

awaitable<void> Session::run(std::shared_ptr<Session> self) { co_await self->handle(); }

awaitable<void> Session::handle() {
  error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  setReadDeadline(core_.limits.firstRead);
  if (bool ok = co_await need(1); ok) {
    if (static_cast<uint8_t>(buffered()[0]) == 0x05) co_await socks5();
    else co_await httpProxy();
  }
  dropUpstream();
  co_await endClient();
}

void Session::beginEnd() {
  if (ending_) return;
  ending_ = true;
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  setReadDeadline(core_.limits.drain);
}

awaitable<void> Session::endClient() {
  if (!clientEnded_ && sock_.is_open()) {
    beginEnd();
    co_await drain();
  }
  clearReadDeadline();
  error_code ignored;
  sock_.close(ignored);
}

awaitable<void> Session::drain() {
  for (;;) {
    consume(end_ - start_);
    if (bool more = co_await fill(); !more) co_return;
  }
}

// ---- the buffered reader over the client connection ----

awaitable<bool> Session::fill() {
  if (end_ == cap_) {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      resize(std::min(cap_ * 2, MaxRequestHead));
      if (end_ == cap_) co_return false;
    }
  }
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_), nothrow);
  if (ec || n == 0) {
    if (ec == asio::error::operation_aborted && stopping_) co_return false;  // the watch stopped, not the client
    clientEnded_ = true;
    if (relaying_) {
      if (ec && ec != asio::error::eof) endRelay();
      else startSilence();
    }
    co_return false;
  }
  end_ += n;
  co_return true;
}

awaitable<bool> Session::need(size_t n) {
  while (end_ - start_ < n)
    if (bool ok = co_await fill(); !ok) co_return false;
  co_return true;
}

void Session::resize(size_t cap) {
  auto b = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(b.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(b);
  cap_ = cap;
}

awaitable<Session::Head> Session::readHead(size_t& len) {
  if (cap_ > ReaderSize && end_ - start_ <= ReaderSize) resize(ReaderSize);  // back from a long head
  size_t scanned = 0;
  for (;;) {
    len = headEnd(buffered(), scanned);
    if (len) co_return len > MaxRequestHead ? Head::TooLarge : Head::Ok;
    if (end_ - start_ >= MaxRequestHead) co_return Head::TooLarge;
    if (bool ok = co_await fill(); !ok) co_return Head::Gone;
  }
}

// ---- read deadlines ----

void Session::setReadDeadline(std::chrono::milliseconds d) {
  uint64_t gen = ++deadlineGen_;
  deadline_.expires_after(d);
  deadline_.async_wait([weak = weak_from_this(), gen](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock(); s && s->deadlineGen_ == gen) {
      error_code ignored;
      s->sock_.close(ignored);
    }
  });
}

void Session::clearReadDeadline() {
  ++deadlineGen_;
  deadline_.cancel();
}

awaitable<bool> Session::writeAll(std::string_view s) {
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(s), nothrow);
  co_return !ec;
}

// ---- outgoing connections ----

awaitable<Result<AsyncConnPtr>> Session::dial(const std::string& address) {
  auto hp = net::splitHostPort(address);
  if (!hp) co_return fail(hp.error());
  // A control byte or a space is in no host name (a NUL would even cut the name short on its way to a
  // resolver): such a destination is refused like a local one, never dialled.
  auto unnamed = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (forbidden(hp->host) || std::any_of(hp->host.begin(), hp->host.end(), unnamed)) co_return fail(errLocalRefused);
  auto [ctx, cancel] = withCancel(core_.root);
  asio::steady_timer limit(sock_.get_executor(), core_.limits.dial);
  limit.async_wait([cancel](const error_code& ec) {
    if (!ec) cancel();
  });
  auto r = co_await upDial(*core_.dialer, ctx, address);
  limit.cancel();
  co_return r;
}

bool Session::track(const AsyncConnPtr& up) {
  if (closed_ || core_.isClosed()) {
    up->close();
    return false;
  }
  up_ = up;
  relayOver_ = false;
  return true;
}

void Session::dropUpstream() {
  if (up_) up_->close();
  up_ = nullptr;
}

// The destination-to-client side runs beside this one on the strand.
awaitable<void> Session::pipe(AsyncConnPtr up) {
  Beside down;
  down.spawn(sock_.get_executor(), toClient(up));
  co_await toUpstream(up);
  co_await down.join();
  stopSilence();
}

awaitable<void> Session::toUpstream(AsyncConnPtr up) {
  for (;;) {
    if (start_ == end_) {
      start_ = end_ = 0;
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.get(), cap_), nothrow);
      if (relayOver_) co_return;
      if (ec || n == 0) {
        clientEnded_ = true;
        if (ec && ec != asio::error::eof) co_return endRelay();
        // The site sees the end of the stream, and may go on answering.
        up->shutdownWrite();
        co_return startSilence();
      }
      end_ = n;
      flowed();
    }
    if (auto w = co_await upWrite(*up, buffered()); !w) co_return endRelay();
    start_ = end_ = 0;
  }
}

awaitable<void> Session::toClient(AsyncConnPtr up) {
  size_t size = RelayStart;
  auto buf = std::make_unique_for_overwrite<std::byte[]>(size);
  for (;;) {
    auto n = co_await upReadSoon(*up, std::span(buf.get(), size));
    if (relayOver_) co_return;
    if (!n) co_return endRelay();
    if (*n == 0) {
      // The client sees the end of the stream, and may go on sending.
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return startSilence();
    }
    flowed();
    auto [ec, w] = co_await asio::async_write(sock_, asio::buffer(buf.get(), *n), nothrow);
    if (ec) co_return endRelay();
    size_t next = nextRelaySize(size, *n, RelayStart);
    if (next != size) {
      size = next;
      buf = std::make_unique_for_overwrite<std::byte[]>(size);
    }
  }
}

// ---- the end of a relay ----

void Session::endRelay() {
  if (relayOver_) return;
  relayOver_ = true;
  stopSilence();
  if (up_) up_->close();
  error_code ignored;
  sock_.cancel(ignored);
}

void Session::startSilence() {
  if (silenceOn_ || relayOver_) return;
  silenceOn_ = true;
  lastFlow_ = std::chrono::steady_clock::now();
  awaitSilence(core_.limits.silence);
}

void Session::awaitSilence(std::chrono::steady_clock::duration d) {
  silence_.expires_after(d);
  silence_.async_wait([weak = weak_from_this(), gen = silenceGen_](const error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || !s->silenceOn_ || s->silenceGen_ != gen) return;
    const auto limit = s->core_.limits.silence;
    const auto quiet = std::chrono::steady_clock::now() - s->lastFlow_;
    if (quiet < limit) return s->awaitSilence(limit - quiet);
    s->endRelay();
  });
}

void Session::stopSilence() {
  if (!silenceOn_) return;
  silenceOn_ = false;
  ++silenceGen_;
  silence_.cancel();
}

void Session::watchClient() {
  if (!relaying_ || watch_.running() || upload_.running()) return;
  if (clientEnded_) return startSilence();  // seen already, as by the watch beside an earlier answer
  watch_.spawn(sock_.get_executor(), watch());
}

awaitable<void> Session::watch() {
  while (!stopping_)
    if (bool more = co_await fill(); !more) co_return;
}

awaitable<void> Session::endWatch() {
  relaying_ = false;
  stopSilence();
  if (!watch_.running()) co_return;
  stopping_ = true;
  error_code ignored;
  sock_.cancel(ignored);
  co_await watch_.join();
  stopping_ = false;
}

}  // namespace tormel::proxy::detail
