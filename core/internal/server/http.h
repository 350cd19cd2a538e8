#pragma once
// A small HTTP/1.1 server for the local API (Boost.Beast behind this header, which stays free of it).
// Handlers run on worker threads, so one slow request never holds up another; event streams hold no
// thread while they wait.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tormel::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  Headers headers;     // as sent, in order
  // The body, at most the limit given to the server (1 MiB for the API). When the client sent more,
  // `body` holds the first limit bytes and `bodyTruncated` is set; the rest is never kept in memory.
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

// A long-lived answer: after `head`, the server calls `open` once with a wake function, then `pull`
// each time wake() is called (from any thread) and `tick` every `tickEvery`, appending bytes to send.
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

struct HttpOptions {
  std::chrono::milliseconds headerTimeout{10'000};  // reading a request's headers
  size_t bodyLimit = 1 << 20;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpOptions opts = {});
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
