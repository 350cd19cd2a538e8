/*
 * One thread accepts connections and starts a worker for each, which reads a request, records it,
 * asks the handler for a Response and sends it, then waits for the next request on the same
 * connection. The mutex guards the handler, the recorded requests, the open descriptors and the
 * stop flag, which the test thread and the workers share. The condition variable reports both new
 * requests and the stop. Stopping wakes the blocked threads first and joins them afterwards.
 */
#pragma once
// A small HTTP/1.1 service on the loopback address for the client's tests: scripted answers, recorded
// requests, keep-alive connections, and answers that never come until the service stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tormel::backend::testing {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // Names are stored in lower case and compared exactly, so ask for "content-type", not
  // "Content-Type". The first match wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

struct Response {
  int status = 200;
  std::string body;
  // serve adds Content-Length itself, so it does not belong here. Setting the list replaces the
  // default content type.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  bool hang = false;  // never answer; the connection is held until the service stops
};

class FakeService {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit FakeService(Handler h = {}) : handler_(std::move(h)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing leaves the port at 0, which lets the system pick a free one; getsockname then reads
    // it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last and in the constructor body: by then the members declared after acceptor_,
    // among them the mutex, exist, and the socket is listening.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeService() { stop(); }

  void setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }

  // Answers every request with r.
  void answer(Response r) {
    setHandler([r](const Request&) { return r; });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

  // Waits until n requests have arrived.
  void waitForRequests(size_t n) const {
    std::unique_lock lk(mu_);
    // Counts from the start of the service, not from this call, and has no time limit.
    cv_.wait(lk, [&] { return requests_.size() >= n; });
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      // A second call returns at once, so an explicit stop() followed by the destructor joins each
      // thread only once.
      if (stopped_) return;
      stopped_ = true;
      // Ends a recv that a worker is blocked in; workers holding a hanging answer are woken by the
      // notify below.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor goes first because it appends to workers_; after that the list no longer
    // changes. The lock must be free here, since workers need it to finish.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      ::poll(&p, 1, 50);
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // The service may have stopped after the check above. A descriptor added now would miss the
      // shutdown in stop(), and its worker could block the join.
      if (stopped_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false when the peer closed or sent nonsense.
  static bool readRequest(int fd, std::string& buf, Request& r) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd, buf)) return false;
    std::string head = buf.substr(0, end);
    // buf outlives the request: bytes past the head belong to the body or to the next request on
    // the connection.
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    r.method = first.substr(0, sp1);
    // For "GET /api/me HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
    // from position 4.
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace_back(name, value);
    }
    while (buf.size() < length)
      if (!fill(fd, buf)) return false;
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  static bool fill(int fd, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  static void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      Request r;
      if (!readRequest(fd, buf, r)) break;
      Handler h;
      {
        std::lock_guard lk(mu_);
        // Recorded before the answer goes out, so a test finds its request here as soon as the
        // call returns. The handler is copied and later runs without the lock.
        requests_.push_back(r);
        h = handler_;
      }
      cv_.notify_all();
      Response resp = h ? h(r) : Response{};
      if (resp.hang) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_; });
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // The length tells the client where the answer ends, which allows the connection to stay
      // open for the next request.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      out += resp.body;
      sendAll(fd, out);
    }
    // Removing and closing happen under one lock, so stop() cannot shut down a number the system
    // has already given to another descriptor.
    std::lock_guard lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  bool stopped_ = false;
};

}  // namespace tormel::backend::testing
