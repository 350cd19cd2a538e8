// The listener: binds 127.0.0.1, then accepts clients and starts a session for each, as long as there
// is a slot for one more; each client goes to the next loop of the group.
#include <algorithm>

#include "proxy/proxy_detail.h"

namespace tormel::proxy::detail {

namespace {

using namespace std::chrono_literals;

// Accept failures that pass: out of descriptors or memory for a moment, a client gone before it was
// accepted. The loop waits a little and goes on instead of leaving the proxy deaf.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EAGAIN: case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status ProxyCore::listen() {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp4 127.0.0.1:0 : " + ec.message());
  port = acceptor_.local_endpoint(ec).port();
  return ok();
}

void ProxyCore::start() {
  {
    std::lock_guard lk(mu_);
    ++tasks_;
  }
  started_ = true;
  asio::co_spawn(acceptStrand_, serve(), [self = shared_from_this()](std::exception_ptr) {
    std::lock_guard lk(self->mu_);
    --self->tasks_;
    self->cv_.notify_all();
  });
}

awaitable<void> ProxyCore::serve() {
  auto backoff = 0ms;
  for (;;) {
    // Each client goes to the next loop: the loops share the clients, and a client's upstream
    // connections join it on its loop.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(loops->next()), nothrow);
    if (ec) {
      if (isClosed() || !temporaryAcceptError(ec)) co_return;
      backoff = std::min(backoff == 0ms ? 5ms : backoff * 2, std::chrono::milliseconds(1s));
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(nothrow);
      continue;
    }
    backoff = 0ms;
    admit(std::move(sock));
  }
}

void ProxyCore::admit(tcp::socket sock) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (clients_ < maxClients && !closed_) {
      s = std::make_shared<Session>(*this, std::move(sock));
      ++clients_;
      ++tasks_;
      conns_.emplace(s.get(), s);
      s->admission.core = shared_from_this();
      s->admission.self = s.get();
    }
  }
  if (!s) {
    error_code ignored;
    sock.close(ignored);  // nothing written
    return;
  }
  Session::start(std::move(s));
}

void ProxyCore::release(Session* s) {
  std::lock_guard lk(mu_);
  conns_.erase(s);
  --clients_;
  --tasks_;
  cv_.notify_all();
}

}  // namespace tormel::proxy::detail
