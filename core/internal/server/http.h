#pragma once
// A small HTTP/1.1 server for the local API (Boost.Beast behind this header, which stays free of it).
// Three parts, as in Beast's own servers: a listener accepts connections, a session per connection reads
// requests and writes answers and streams, and a worker pool runs the handlers, so one slow request never
// holds up another; event streams hold no thread while they wait. Every phase of a connection has a
// deadline, except an open stream's.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/descriptors.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/tcp_owner.h"

namespace tormel::server {

using Headers = HttpHeaders;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent
  std::string path;    // the target's path: without the query, and for "http://host/p?q" the "/p"
  std::string host;    // the authority of an absolute target, else the Host header
  Headers headers;     // as sent, in order
  // The connection's ends, for the handler: the server's, and the client's (whose owner the kernel can
  // tell).
  TcpEndpoint local, remote;
  // The body, at most the limit given to the server (1 MiB for the API). When the client sent more,
  // `body` holds the first limit bytes and `bodyTruncated` is set; the rest is never kept in memory.
  // A request that the guard admits without authorising it gets no body.
  std::string body;
  bool bodyTruncated = false;
  // Ends when the client disconnects or the server is stopped for good, and once the answer is
  // handed back (for a stream: when it closes).
  Context ctx;

  // The first header with this name (case-insensitive), or "" ; `present` tells an empty one apart.
  std::string_view header(std::string_view name, bool* present = nullptr) const;
};

struct Response {
  int status = 200;
  Headers headers;   // "Content-Length" is set by the server
  std::string body;  // a 204 or 304 answer is sent without a body
};

// A long-lived answer: the server calls `open` once with a wake function before it sends `head` (so a
// client that has the head misses nothing), then `pull` each time wake() is called (from any thread)
// and `tick` every `tickEvery`, appending bytes to send after the head.
// `close` is called once when the client goes away or the server stops. All three run on the I/O
// threads and must not block.
struct Stream {
  Response head;
  std::chrono::milliseconds tickEvery{0};  // 0: no ticks
  std::function<void(std::function<void()> wake)> open;
  std::function<void(std::string& out)> pull;
  std::function<void(std::string& out)> tick;
  std::function<void()> close;
};

using Reply = std::variant<Response, Stream>;
using Handler = std::function<Reply(Request&)>;

// The guard's decision on a request, taken on an I/O thread as soon as its head is read and before
// any of its body: it must not block.
struct Admission {
  // Set: this is the answer, sent at once; the body is never read, and a 4xx also ends the connection.
  std::optional<Response> answer;
  // The request proved it may use the server: its body is read and its connection becomes trusted.
  bool authorised = false;
  // Put in front of the answer's headers, whoever answers.
  Headers headers;
  // The handler answers from memory without blocking: it runs on the I/O thread, which spares the
  // request two thread hand-offs.
  bool quick = false;
};
using Guard = std::function<Admission(const Request& head)>;

struct HttpOptions {
  std::chrono::milliseconds headerTimeout{10'000};    // a request's head, from its first byte
  std::chrono::milliseconds bodyTimeout{10'000};      // an authorised request's body
  std::chrono::milliseconds handlerTimeout{120'000};  // the handler's answer; then the request ends unanswered
  std::chrono::milliseconds writeTimeout{10'000};     // sending an answer
  std::chrono::milliseconds idleTimeout{60'000};      // a kept-alive connection between two requests
  // Connections that have not yet sent an authorised request: `untrustedLimit` places (0: no limit),
  // each connection for at most `untrustedTimeout` from its accept. A newcomer always takes a place;
  // when they are all taken, one gives way (see server/untrusted.h).
  size_t untrustedLimit = DescriptorBudget::Untrusted;
  std::chrono::milliseconds untrustedTimeout{10'000};
  // What connections that showed the token may hold (0: no limit): open streams, and the others, kept
  // alive between requests. Past either limit the oldest of its kind goes (server/held.h): at once when
  // it streams or waits for a request, else once it has its answer.
  size_t streamLimit = 0;
  size_t keptLimit = 0;
  size_t bodyLimit = 1 << 20;

  // Sets streamLimit and keptLimit for a process that may open `descriptors` at once: the API's shares
  // of the budget it splits with the local proxy (base/descriptors.h), each a quarter of what is left
  // once the untrusted places and a reserve for the process's own files and sockets are set aside (at
  // least 4, at most 4,096).
  void fitDescriptors(size_t descriptors);
};

class HttpServer {
 public:
  // Without a guard every request is authorised.
  HttpServer(Handler handler, HttpOptions opts = {}, Guard guard = {});
  ~HttpServer();  // stops everything and joins its threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free one).
  Status listen(const std::string& address);
  // The bound port, after listen().
  uint16_t port() const;
  // Serves until shutdown() (then returns ok at once) or until accepting fails (returns the error).
  Status serve();
  // Graceful shut-down: stop accepting, close idle connections, let running requests finish for at
  // most `grace`, then close what remains. Returns at once; may be called from any thread.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tormel::server
