// The listener: binds, then accepts connections and starts a session for each. It never stops
// accepting: a connection that holds a place without a request gives it up to a newcomer (see
// server/untrusted.h), so the connections queued behind a crowd are reached at the rate of accepting.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "server/http_detail.h"

namespace tormel::server::detail {

namespace {

using namespace std::chrono_literals;

constexpr int kAcceptBatch = 64;
// A connection reaches the accept queue only once its first bytes are in, or after this many seconds
// (Linux): one that closes before speaking costs nothing, and one that stays silent arrives late.
constexpr int kDeferAccept = 1;

void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // the only descriptor flag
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
  acceptor_.non_blocking(true, ec);  // accepting what waits never blocks an I/O thread
  if (ec) return failOp("listen", ec);
#ifdef TCP_DEFER_ACCEPT
  // An optimisation only: where the option is refused, connections arrive at once.
  ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAccept, sizeof kDeferAccept);
#endif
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
  acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

// The rest of a connection's start runs on its own strand: accepting, which one strand does for all, goes
// on meanwhile.
void Listener::start(Socket socket) {
  setCloseOnExec(socket.native_handle());
  auto strand = socket.get_executor();
  asio::post(strand, [&hub = hub_, socket = std::move(socket), accepted = Clock::now()]() mutable {
    auto session = std::make_shared<Session>(hub, std::move(socket), accepted);
    if (hub.arrive(session)) session->run();
  });
}

void Listener::onAccept(error_code ec, Socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      backoff_ = backoff_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff_ * 2, 1s);
      // A crowd at the door can make this happen hundreds of times a second.
      if (auto held = acceptLog_.pass(Clock::now()))
        logLine("http: Accept error: accept tcp " + text_ + ": accept4: " + osText(ec) + "; retrying in " +
                std::to_string(backoff_.count()) + "ms" +
                (*held ? " (" + std::to_string(*held) + " more since the last such line)" : ""));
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
  start(std::move(socket));
  // The connections already waiting are taken at once, a batch at most, so that a crowd at the door
  // drains without a trip through the I/O queue for each.
  for (int taken = 1; taken < kAcceptBatch; ++taken) {
    Socket next = acceptor_.accept(asio::make_strand(ioc_), ec);
    if (ec) break;  // none waiting, or an error that the next asynchronous accept reports
    start(std::move(next));
  }
  doAccept();
}

}  // namespace tormel::server::detail
