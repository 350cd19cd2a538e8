// The listener: binds, then accepts connections and starts a session for each, as long as there is
// room for one more connection that has not yet proved it may use the server.
#include <fcntl.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "server/http_detail.h"

namespace tormel::server::detail {

namespace {

using namespace std::chrono_literals;

void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Go's notion of an accept failure worth retrying.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNRESET:
    case ECONNABORTED: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Listener::Listener(asio::io_context& ioc, Hub& hub, std::function<void(Error)> failed)
    : ioc_(ioc), hub_(hub), failed_(std::move(failed)), strand_(asio::make_strand(ioc)), acceptor_(strand_),
      wait_(strand_) {}

Status Listener::listen(const std::string& address) {
  std::string host, portText;
  if (auto err = splitHostPort(address, host, portText)) return fail("listen tcp: address " + address + ": " + *err);
  auto port = parsePort(portText, PortUse::Listen);
  if (!port) return fail("listen tcp: address " + portText + ": invalid port");

  std::optional<asio::ip::address> ip;
  if (!host.empty()) {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      ip = literal;
    } else {
      tcp::resolver resolver(ioc_);
      auto found = resolver.resolve(host, portText, ec);
      if (ec || found.empty())
        return fail("listen tcp: lookup " + host + ": " + (ec ? osText(ec) : std::string("no such host")));
      for (const auto& e : found) {
        if (!ip || (!ip->is_v4() && e.endpoint().address().is_v4())) ip = e.endpoint().address();
      }
    }
  }
  std::string text = addrText(ip, *port);
  auto failOp = [&](const char* op, const error_code& ec) {
    error_code ig;
    acceptor_.close(ig);
    return fail("listen tcp " + text + ": " + op + ": " + osText(ec));
  };

  error_code ec;
  tcp::endpoint ep;
  if (ip) {
    ep = tcp::endpoint(*ip, *port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return failOp("socket", ec);
  } else {
    // No host: every address, IPv6 and IPv4 together where the system allows it.
    ep = tcp::endpoint(tcp::v6(), *port);
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) return failOp("setsockopt", ec);
    } else {
      ep = tcp::endpoint(tcp::v4(), *port);
      acceptor_.open(tcp::v4(), ec);
      if (ec) return failOp("socket", ec);
    }
  }
  setCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failOp("setsockopt", ec);
  acceptor_.bind(ep, ec);
  if (ec) return failOp("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failOp("listen", ec);
  auto local = acceptor_.local_endpoint(ec);
  port_ = ec ? *port : local.port();
  text_ = addrText(ip, port_);
  return {};
}

void Listener::run() { asio::post(strand_, beast::bind_front_handler(&Listener::doAccept, shared_from_this())); }

void Listener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    error_code ig;
    self->acceptor_.close(ig);
    self->wait_.cancel();
  });
}

void Listener::doAccept() {
  if (!acceptor_.is_open()) return;
  // A place frees when a connection proves itself or goes; the oldest one makes room after its grace.
  auto until = hub_.room(Clock::now(), [weak = weak_from_this(), strand = strand_] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->resume();
    });
  });
  if (until) {
    waiting_ = true;
    wait_.expires_at(*until);
    wait_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->resume();
    });
    return;
  }
  acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::resume() {
  if (!waiting_) return;
  waiting_ = false;
  wait_.cancel();
  doAccept();
}

void Listener::onAccept(error_code ec, Socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      backoff_ = backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1s);
      logLine("http: Accept error: accept tcp " + text_ + ": accept4: " + osText(ec) + "; retrying in " +
              std::to_string(backoff_.count()) + "ms");
      wait_.expires_after(backoff_);
      wait_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->doAccept();
      });
      return;
    }
    error_code ig;
    acceptor_.close(ig);
    failed_(Error("accept tcp " + text_ + ": accept4: " + osText(ec)));
    return;
  }
  backoff_ = 0ms;
  setCloseOnExec(socket.native_handle());
  auto now = Clock::now();
  auto s = std::make_shared<Session>(hub_, std::move(socket), now);
  if (hub_.add(s, now)) asio::post(s->strand(), beast::bind_front_handler(&Session::run, s));
  doAccept();
}

}  // namespace tormel::server::detail
