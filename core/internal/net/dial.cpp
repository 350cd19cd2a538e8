#include "net/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "net/ip.h"
#include "net/loops.h"

namespace tormel::net {

namespace {

Error sysError(const std::string& op, int err) { return Error(op + " : " + std::strerror(err)); }

class TcpConn : public Conn {
 public:
  explicit TcpConn(Fd fd) : fd_(std::move(fd)) {}

  Result<size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      if (closed_) return fail("lecture : connexion fermée");
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (closed_) return fail("lecture : connexion fermée");
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return fail(sysError("lecture", errno));
    }
  }

  Result<size_t> write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_) return fail("écriture : connexion fermée");
      ssize_t n = sendNoSignal(fd_.get(), buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("écriture", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // The descriptor itself stays open until destruction, so a read blocked on it in another thread
  // never sees the number reused; shutdown wakes that read.
  Status close() override {
    if (closed_.exchange(true)) return ok();
    ::shutdown(fd_.get(), SHUT_RDWR);
    return ok();
  }

 private:
  Fd fd_;
  std::atomic<bool> closed_{false};
};

// Connects one socket to one address; the context's end interrupts the wait.
Result<Fd> connectOne(const Context& ctx, const addrinfo* ai, int wakeFd) {
  auto sock = makeSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);  // non-blocking
  if (!sock) return fail(sock.error());
  const int fd = sock->get();
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("connect", errno));
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("poll", errno));
      if (p[1].revents) return fail(ctx.err());
      if (p[0].revents) break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return fail(sysError("connect", soErr));
  }
  // Reads and writes block from here on.
  if (auto st = setNonBlocking(fd, false); !st) return fail(st.error());
  return std::move(*sock);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Error ioError(const std::string& op, const error_code& ec) { return Error(op + " : " + ec.message()); }

class HostConn final : public AsyncConn, public std::enable_shared_from_this<HostConn> {
 public:
  HostConn(tcp::socket sock, Loops& loops) : sock_(std::move(sock)), loops_(loops) {}

  // Started at once when called on the connection's strand, queued on it otherwise: either way the
  // completion comes later, through the loop.
  void asyncRead(std::span<std::byte> buf, Done done) override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), buf, done = std::move(done)]() mutable {
      if (self->closed_) return self->failLater(std::move(done), "lecture");
      self->sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                  [self, done = std::move(done)](const error_code& ec, size_t n) {
                                    if (ec == asio::error::eof) return done(size_t{0});
                                    if (ec) return done(fail(self->opError("lecture", ec)));
                                    done(n);
                                  });
    });
  }

  void asyncWrite(std::span<const std::byte> buf, Done done) override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), buf, done = std::move(done)]() mutable {
      if (self->closed_) return self->failLater(std::move(done), "écriture");
      asio::async_write(self->sock_, asio::buffer(buf.data(), buf.size()),
                        [self, done = std::move(done)](const error_code& ec, size_t n) {
                          if (ec) return done(fail(self->opError("écriture", ec)));
                          done(n);
                        });
    });
  }

  // Off the strand, which has nothing outstanding on an idle connection. A poll that does not wait
  // sees a byte, the end and an error alike; a peek would take the error, which a read then misses.
  bool quiet() override {
    if (closed_) return false;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void shutdownWrite() override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      if (!self->closed_) self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The socket goes over to a strand of the caller's loop; nothing of it is left on the old one.
  void moveToCallerLoop() override {
    asio::io_context* loop = loops_.callerLoop();
    if (!loop || closed_ || &asio::query(sock_.get_executor(), asio::execution::context) == loop) return;
    error_code ec;
    auto protocol = sock_.local_endpoint(ec).protocol();
    if (ec) return;
    auto fd = sock_.release(ec);
    if (ec) return;
    tcp::socket moved(asio::make_strand(*loop));
    if (moved.assign(protocol, fd, ec); ec) {
      ::close(fd);
      closed_ = true;  // what comes next fails as on a closed connection
      return;
    }
    sock_ = std::move(moved);
  }

  // The flag is set at once, so an operation started after this call fails even if it reaches the
  // loop before the socket is closed there.
  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->sock_.close(ignored);
    });
  }

 private:
  void failLater(Done done, const std::string& op) {
    asio::post(sock_.get_executor(), [done = std::move(done), op] { done(fail(op + " : connexion fermée")); });
  }
  Error opError(const std::string& op, const error_code& ec) {
    if (closed_) return Error(op + " : connexion fermée");
    return ioError(op, ec);
  }

  tcp::socket sock_;
  Loops& loops_;  // outlives the connection
  std::atomic<bool> closed_{false};
};

// One connection attempt, on a strand of its own that the connection keeps. The first of its result
// and the context's end wins.
struct DialOp : std::enable_shared_from_this<DialOp> {
  DialOp(std::string w, AsyncDialDone d, Context c, Loops& l)
      : what(std::move(w)), done(std::move(d)), ctx(std::move(c)), loops(l), strand(asio::make_strand(l.here())),
        resolver(strand), sock(strand) {}

  void finish(Result<AsyncConnPtr> r) {
    if (finished) return;
    finished = true;
    reg.reset();
    resolver.cancel();
    error_code ignored;
    if (!r) sock.close(ignored);
    auto d = std::move(done);
    d(std::move(r));
  }

  void connect(const tcp::resolver::results_type& endpoints) {
    asio::async_connect(sock, endpoints, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
      if (self->finished) return;
      if (ec) return self->finish(fail(wrap(ioError("connect", ec), self->what)));
      error_code ignored;
      self->sock.set_option(tcp::no_delay(true), ignored);
      self->finish(AsyncConnPtr(std::make_shared<HostConn>(std::move(self->sock), self->loops)));
    });
  }

  std::string what;
  AsyncDialDone done;
  Context ctx;
  Registration reg;
  Loops& loops;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  bool finished = false;
};

IPAddr ipOf(const asio::ip::address& a) {
  if (a.is_v4()) return IPAddr::from4(a.to_v4().to_bytes());
  return IPAddr::from16(a.to_v6().to_bytes());
}

bool allowed(Reach reach, const asio::ip::address& a) { return reach == Reach::Anywhere || !isLocal(ipOf(a)); }

bool allowed(Reach reach, const sockaddr* sa) {
  if (reach == Reach::Anywhere) return true;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return !isLocal(IPAddr::from4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4)));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return !isLocal(IPAddr::from16(in6->sin6_addr.s6_addr));
}

// The port of a destination both dials accept; its host is checked on the way.
Result<uint16_t> dialPort(const HostPort& hp, const std::string& what) {
  auto port = parsePort(hp.port, PortUse::Dial);
  if (!port) return fail(what + " : port invalide");
  // A name with a NUL byte would reach the resolver cut short.
  if (hp.host.find('\0') != std::string::npos) return fail(what + " : adresse invalide");
  return *port;
}

}  // namespace

void failDialLater(Loops& loops, AsyncDialDone done, Error err) {
  asio::post(loops.here(), [done = std::move(done), err = std::move(err)] { done(fail(err)); });
}

void asyncDialDirect(Loops& loops, const Context& ctx, const std::string& network, const std::string& address,
                     AsyncDialDone done, Reach reach) {
  std::string what = "dial " + network + " " + address;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return failDialLater(loops, std::move(done), Error(what + " : réseau inconnu"));
  if (auto e = ctx.err()) return failDialLater(loops, std::move(done), wrap(e, what));
  auto hp = splitHostPort(address);
  if (!hp) return failDialLater(loops, std::move(done), wrap(hp.error(), what));
  auto port = dialPort(*hp, what);
  if (!port) return failDialLater(loops, std::move(done), port.error());

  auto op = std::make_shared<DialOp>(what, std::move(done), ctx, loops);
  asio::post(op->strand, [op, host = hp->host, port = *port, network, reach] {
    // Registered here, on the strand that finish() runs on, which also drops the registration.
    std::weak_ptr<DialOp> weak = op;
    op->reg = op->ctx.onDone([weak] {
      if (auto o = weak.lock()) asio::post(o->strand, [o] { o->finish(fail(wrap(o->ctx.err(), o->what))); });
    });
    if (op->ctx.done()) return op->finish(fail(wrap(op->ctx.err(), op->what)));
    tcp::resolver::flags flags = tcp::resolver::numeric_service;
    error_code bad;
    auto ip = asio::ip::make_address(host, bad);
    if (!bad) {
      if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6()))
        return op->finish(fail(op->what + " : famille d'adresse inattendue"));
      if (!allowed(reach, ip)) return op->finish(fail(wrap(ErrLocalRefused, op->what)));
      tcp::endpoint ep(ip, port);
      return op->connect(tcp::resolver::results_type::create(ep, host, std::to_string(port)));
    }
    auto resolved = [op, reach](const error_code& ec, tcp::resolver::results_type results) {
      if (op->finished) return;
      if (ec) return op->finish(fail(wrap(ioError("résolution", ec), op->what)));
      if (reach != Reach::Anywhere) {
        std::vector<tcp::endpoint> kept;
        for (const auto& e : results)
          if (allowed(reach, e.endpoint().address())) kept.push_back(e.endpoint());
        if (kept.empty()) return op->finish(fail(wrap(ErrLocalRefused, op->what)));
        results = tcp::resolver::results_type::create(kept.begin(), kept.end(), results.begin()->host_name(),
                                                      results.begin()->service_name());
      }
      op->connect(results);
    };
    if (network == "tcp4")
      op->resolver.async_resolve(tcp::v4(), host, std::to_string(port), flags, resolved);
    else if (network == "tcp6")
      op->resolver.async_resolve(tcp::v6(), host, std::to_string(port), flags, resolved);
    else
      op->resolver.async_resolve(host, std::to_string(port), flags, resolved);
  });
}

ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address, Reach reach) {
  std::string what = "dial " + network + " " + address;
  int family;
  if (network == "tcp") family = AF_UNSPEC;
  else if (network == "tcp4") family = AF_INET;
  else if (network == "tcp6") family = AF_INET6;
  else return fail(what + " : réseau inconnu");
  if (auto e = ctx.err()) return fail(wrap(e, what));
  auto hp = splitHostPort(address);
  if (!hp) return fail(wrap(hp.error(), what));
  if (auto port = dialPort(*hp, what); !port) return fail(port.error());

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) return fail(what + " : " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);

  // Shared with the callback, which may still run after the registration is dropped.
  auto woken = WakePipe::create();
  if (!woken) return fail(wrap(woken.error(), what));
  std::shared_ptr<WakePipe> wake = *woken;
  auto reg = ctx.onDone([wake] { wake->notify(); });
  Error last = ErrLocalRefused;  // when every address is one reach refuses
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!allowed(reach, ai->ai_addr)) continue;
    auto fd = connectOne(ctx, ai, wake->fd());
    if (fd) return std::make_unique<TcpConn>(std::move(*fd));
    last = fd.error();
    if (ctx.done()) break;
  }
  return fail(wrap(last, what));
}

}  // namespace tormel::net
