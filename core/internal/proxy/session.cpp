// One client connection: the buffered reader over it, its read deadlines, the outgoing connections it
// opens and the relay both ways between them. The first byte the client sends chooses SOCKS5
// (socks5.cpp) or HTTP (forward.cpp).
#include <poll.h>
#include <sys/socket.h>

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
      silence_(sock_.get_executor()),
      stall_(sock_.get_executor()) {}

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
  stall_.cancel();
  if (up_) up_->close();
}

awaitable<void> Session::run(std::shared_ptr<Session> self) { co_await self->handle(); }

awaitable<void> Session::handle() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  // Reads take what has arrived at once; only an empty socket is left to the loop.
  if (sock_.non_blocking(true, ec); ec) co_return;
  watchErrors();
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

awaitable<std::tuple<error_code, size_t>> Session::readClient(asio::mutable_buffer b) {
  if (clientEnded_) co_return std::tuple{error_code(asio::error::eof), size_t{0}};
  error_code ec;
  const size_t n = sock_.read_some(b, ec);
  if (ec == asio::error::would_block) co_return co_await sock_.async_read_some(b, nothrow);
  co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  co_return std::tuple{ec, n};
}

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
  auto [ec, n] = co_await readClient(asio::buffer(buf_.get() + end_, cap_ - end_));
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
  const asio::const_buffer b = asio::buffer(s);
  co_return co_await writeClient({&b, 1});
}

awaitable<bool> Session::writeClient(std::span<const asio::const_buffer> bufs) {
  writingClient_ = true;
  auto [ec, n] = co_await asio::async_write(sock_, bufs, nothrow);
  writingClient_ = false;
  flowed();
  co_return !ec;
}

awaitable<Result<size_t>> Session::writeSite(AsyncConn& up, std::string_view s) {
  writingSite_ = true;
  siteWriteSince_ = std::chrono::steady_clock::now();
  if (!stallArmed_) awaitStall();
  auto r = co_await upWrite(up, s);
  writingSite_ = false;
  co_return r;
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
  dialing_ = cancel;
  auto r = co_await upDial(*core_.dialer, ctx, address);
  dialing_.reset();
  limit.cancel();
  co_return r;
}

bool Session::track(const AsyncConnPtr& up) {
  if (closed_ || clientFailed_ || core_.isClosed()) {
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
      auto [ec, n] = co_await readClient(asio::buffer(buf_.get(), cap_));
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
    if (auto w = co_await writeSite(*up, buffered()); !w) co_return endRelay();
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
    const asio::const_buffer piece = asio::buffer(buf.get(), *n);
    if (bool ok = co_await writeClient({&piece, 1}); !ok) co_return endRelay();
    size_t next = nextRelaySize(size, *n, RelayStart);
    if (next != size) {
      size = next;
      buf = std::make_unique_for_overwrite<std::byte[]>(size);
    }
  }
}

// ---- the end of a relay ----

void Session::watchErrors() {
  sock_.async_wait(tcp::socket::wait_error, [weak = weak_from_this()](const error_code&) {
    // Whatever woke it (also a cancel meant for a read), the socket tells what holds now.
    auto s = weak.lock();
    if (!s || s->closed_ || !s->sock_.is_open()) return;
    pollfd p{s->sock_.native_handle(), POLLPRI, 0};
    if (::poll(&p, 1, 0) < 0) return;
    if (p.revents & POLLERR) return s->clientFailed();
    if (p.revents & POLLHUP) return;  // ended both ways: nothing is left to fail
    if (p.revents & POLLPRI) {
      // An urgent byte is no part of the stream a relay passes on, and would wake this again and again.
      char urgent;
      ::recv(p.fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    }
    s->watchErrors();
  });
}

void Session::clientFailed() {
  clientFailed_ = clientEnded_ = true;
  if (dialing_) (*dialing_)();
  endRelay();
}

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
    if (s->writingClient_) return s->awaitSilence(limit);  // bytes on their way to the client are no silence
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

// One timer for the session while a write is on, not one per write: a bulk upload only stamps a time.
// It looks four times within each limit: a cut never comes early, and at most a quarter late.
void Session::awaitStall() {
  stallArmed_ = true;
  stall_.expires_after(core_.limits.stall / 4);
  stall_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto s = weak.lock();
    if (!s) return;
    s->stallArmed_ = false;
    if (ec || !s->writingSite_) return;
    if (std::chrono::steady_clock::now() - s->siteWriteSince_ >= s->core_.limits.stall) return s->endRelay();
    s->awaitStall();
  });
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
