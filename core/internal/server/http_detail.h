#pragma once
// Inside the HTTP server: what its listener and sessions share, and the wire's text forms. Asio and
// Beast stay behind this header, which only the server's own sources include.
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "server/held.h"
#include "server/http.h"
#include "server/untrusted.h"
#include "server/worker_pool.h"

namespace tormel::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Timer = asio::steady_timer::rebind_executor<Strand>::other;
using Acceptor = tcp::acceptor::rebind_executor<Strand>::other;

class Session;

// Open while the I/O threads take work; threads outside them post only through it.
struct Gate {
  std::mutex mu;
  bool open = true;
};

// What the sessions of one server share: set up before the I/O threads start, and outlives them.
class Hub {
 public:
  Hub(Handler handler, Guard guard, HttpOptions opts);

  const HttpOptions opts;
  const std::shared_ptr<const Handler> handler;
  const Guard guard;
  const std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // The parent of every request's context; cancelled when the server stops for good.
  const Context& root() const { return root_; }
  bool draining() const { return draining_.load(); }

  // A new connection, untrusted until trust(). It always takes a place, and the connection that gave way
  // is closed (see server/untrusted.h). False when the server drains: it is dropped.
  bool arrive(const std::shared_ptr<Session>& s);
  // It has read all it sent without a whole request and waits for more: it may give way. False when it
  // gave way at once (the places were beyond their limit): it goes.
  bool waiting(Session* s);
  // It reads what arrived. False when it gave way meanwhile: it goes.
  bool reading(Session* s);
  // Answered and closing without having proved itself: its place goes first.
  void done(Session* s);
  void trust(Session* s);
  // A trusted connection is kept alive after its first answer, or holds an open stream from now on:
  // past the limit of its kind, the oldest gives way.
  void kept(Session* s);
  void streaming(Session* s);
  void remove(Session* s);

  // Graceful shut-down: from now on no connection is added; returns those that are open.
  std::vector<std::shared_ptr<Session>> drain();
  // Stopped for good: every request's context ends; returns the connections to close.
  std::vector<std::shared_ptr<Session>> stop();
  // Once the I/O threads have ended: forgets every connection.
  std::vector<std::shared_ptr<Session>> release();

 private:
  // Under mu_: the connection that gave way, to close once the lock is released.
  std::shared_ptr<Session> outgoing(const std::optional<UntrustedPlaces::Id>& id);
  // Under mu_.
  bool unread(UntrustedPlaces::Id id);
  static void giveWay(const std::shared_ptr<Session>& s);
  static void pushOut(const std::shared_ptr<Session>& s);
  std::vector<std::shared_ptr<Session>> all();

  Context root_ = Context::background();
  Canceler cancel_;
  std::atomic<bool> draining_{false};
  std::mutex mu_;  // guards the fields below and the transitions of draining_
  std::unordered_map<UntrustedPlaces::Id, std::shared_ptr<Session>> sessions_;
  UntrustedPlaces places_;
  HeldLine streams_, kept_;
};

// Accepts connections and starts a session for each. It never waits for room: every connection takes
// a place at once.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, Hub& hub, std::function<void(Error)> failed);

  // Binds and listens; errors in Go's words ("listen tcp 127.0.0.1:80: bind: address already in use").
  Status listen(const std::string& address);
  uint16_t port() const { return port_.load(); }
  void run();   // the accept loop
  void stop();  // closes the acceptor

 private:
  void doAccept();
  void onAccept(error_code ec, Socket socket);
  void start(Socket socket);

  asio::io_context& ioc_;
  Hub& hub_;
  std::function<void(Error)> failed_;  // accepting failed for good
  Strand strand_;
  Acceptor acceptor_;
  Timer wait_;  // back-off after an accept error
  std::chrono::milliseconds backoff_{0};
  LogLimiter acceptLog_{std::chrono::seconds(1)};
  std::atomic<uint16_t> port_{0};
  std::string text_;  // the bound address as errors print it
};

// One client connection: reads requests, asks the guard, hands them to the worker pool, writes the
// answers or the stream. Everything runs on its strand; at most one read and one write are pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, Socket socket, Clock::time_point accepted);
  ~Session();

  const Strand& strand() const { return strand_; }
  // Bytes of it have arrived that it has not read. Callable from any thread while it holds a place:
  // it gives its place up before it closes its socket.
  bool unread() const;
  void run();
  // The server stopped accepting: a connection between two requests goes now.
  void drain();
  // The server stopped for good, or the connection is done: it goes now.
  void close();
  // Its place went to a newcomer: the connection goes now, with a reset (nothing of it is worth keeping).
  void pushOut();
  // It is the oldest of its kind past what the server lets trusted connections hold: an open stream,
  // or one waiting for its next request, goes now; one being served goes once it has its answer.
  void giveWay();

 private:
  enum class Phase { Idle, Head, Body, Handle, Write, Stream, Linger, Closed };

  void deadline(std::optional<std::chrono::milliseconds> in);
  void armDeadline();
  void onDeadline(error_code ec);

  void read();
  void readUntrusted();
  void onReadable(error_code ec);
  void onRead(error_code ec, size_t n);
  void parseHead();
  void onHead();
  void readBody();
  void parseBody();
  void dispatch();
  void onReply(Reply reply);

  struct Ends {
    TcpEndpoint local, remote;
    std::string text;  // the client's, for log lines
  };
  const Ends& ends();
  void noDelay();

  void refuse(int status, std::string text);
  void answer(Response r);
  void onWritten(bool close, error_code ec, size_t);
  void next();
  void linger();

  void startStream(Stream s);
  void onStreamWritten(error_code ec, size_t);
  std::function<void()> makeWake();
  void onWake();
  bool pull();
  void armTick(Clock::time_point from);
  void flush();
  template <class F>
  bool guarded(const char* what, F&& f);
  static void callClose(Stream& s);

  Hub& hub_;
  Strand strand_;
  Socket socket_;
  const int fd_;
  Timer timer_;  // waits for the phase's deadline, or an earlier one
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timing_ = false;  // a wait on timer_ is pending
  Timer tick_;   // a stream's keep-alive ticks
  const Clock::time_point untrustedUntil_;
  bool trusted_ = false;
  Phase phase_ = Phase::Idle;
  bool served_ = false;  // a request was answered on this connection
  bool reading_ = false;
  bool direct_ = false;  // the pending read goes straight into the parse buffer
  std::array<char, 512> watch_;
  std::optional<Ends> ends_;
  bool noDelay_ = false;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<Request> req_;
  std::optional<Context> connCtx_;  // the parent of its requests' contexts
  Canceler connCancel_;
  std::optional<Canceler> cancel_;  // the running request's context
  Headers extra_;                   // the guard's headers for the answer
  bool quick_ = false;              // the handler runs here, not on a worker
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool kept_ = false;     // it joined the hub's line of kept connections
  bool leaving_ = false;  // gave way while served: its answer closes it
  bool peerGone_ = false;
  std::string out_;
  size_t lingered_ = 0;

  std::optional<Stream> stream_;
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
  std::string pending_;
  Clock::time_point tickAt_;
  bool chunked_ = true;
  bool writing_ = false;
  bool pullWanted_ = false;
};

// ---------------------------------------------------------------- the wire's text forms

// The system's text for an error, in the lower-case form Go prints ("address already in use").
std::string osText(const error_code& ec);
// Status line and headers of an answer. The server owns framing: the handler's Content-Length and
// Transfer-Encoding are dropped, and its Connection header gives way when the connection closes.
std::string headText(const Response& r, unsigned version, bool close, bool stream, bool chunked);
bool bodyAllowed(int status);
bool asksToClose(const Headers& headers);
Response plainAnswer(int status, std::string text);
// The path of a request target and, when it is absolute ("http://host:port/p?q"), its authority.
void splitTarget(std::string_view target, std::string& path, std::optional<std::string>& authority);
// Go's net.SplitHostPort; the error text, or nothing.
std::optional<std::string> splitHostPort(const std::string& a, std::string& host, std::string& port);
// How Go prints a TCP address: "1.2.3.4:80", "[::1]:80", ":80" for the wildcard.
std::string addrText(const std::optional<asio::ip::address>& ip, uint16_t port);

}  // namespace tormel::server::detail
