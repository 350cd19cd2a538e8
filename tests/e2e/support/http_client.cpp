/*
 * Speaks HTTP/1.1 over blocking loopback sockets, with an absolute deadline bounding the reads of
 * a reply. httpRequest sends one request, parses the head, then gathers the body by chunks or by
 * Content-Length, and closes the connection. EventStream sends its request the same way but keeps
 * the socket: bytes move from raw_ through dechunk into decoded_, where next cuts them into
 * records at blank lines. Failures show as status 0, a shorter body or an empty optional.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/socket_as.h"
#include "base/strings.h"

namespace tormel::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port, from a socket of `user` when given; -1 when it failed.
int connectTo(int port, const std::optional<std::pair<uid_t, gid_t>>& user = std::nullopt) {
  // release() gives up the wrapper's ownership, so both kinds of socket are plain descriptors that
  // this function closes on failure and the caller closes otherwise.
  int fd = user ? socketAs(user->first, user->second, AF_INET).release()
                : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; the default SIGPIPE
    // would end the test process. A send may take only part of the data, hence the offset.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; false on end, error or deadline.
bool readSome(int fd, std::string& buf, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait forever. The cast truncates, so less than one
  // millisecond left already counts as expired.
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string buildRequest(const HttpCall& c, int port) {
  std::string r = c.method + " " + c.path + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : c.headers)
    if (equalFoldAscii(k, "Host")) hasHost = true;
  if (!hasHost) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : c.headers) r += k + ": " + v + "\r\n";
  // A POST or PUT without a body still announces length 0, so the server knows that nothing
  // follows the head.
  if (!c.body.empty() || c.method == "POST" || c.method == "PUT") r += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  r += "\r\n";
  r += c.body;
  return r;
}

// Parses the head in buf (up to the blank line); returns the offset after it or npos.
size_t parseHead(const std::string& buf, HttpReply& out) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return end;
  auto lines = split(std::string_view(buf).substr(0, end), '\n');
  // "HTTP/1.1 200" is 12 characters long, with the status digits starting at offset 9; a shorter
  // first line cannot hold them.
  if (lines.empty() || lines[0].size() < 12) return std::string::npos;
  out.status = std::atoi(lines[0].c_str() + 9);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = std::string(trimSpace(lines[i]));
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(std::string_view(line).substr(colon + 1))));
  }
  return end + 4;
}

// Removes complete chunks from raw into out; false when the last chunk was seen.
bool dechunk(std::string& raw, std::string& out) {
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return true;
    // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at the first other character,
    // which leaves out a chunk extension.
    size_t len = std::stoul(raw.substr(0, eol), nullptr, 16);
    // A chunk is taken whole or left in raw for the next call. With "5\r\nhello\r\n", eol is 1 and
    // len is 5, so 10 bytes are needed and the data starts at offset 3.
    if (raw.size() < eol + 2 + len + 2) return true;
    if (len == 0) {
      raw.erase(0, eol + 4);
      return false;
    }
    out.append(raw, eol + 2, len);
    raw.erase(0, eol + 2 + len + 2);
  }
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

HttpReply httpRequest(int port, const HttpCall& call, std::chrono::milliseconds timeout) {
  HttpReply out;
  int fd = connectTo(port, call.asUser);
  if (fd < 0) return out;
  auto deadline = Clock::now() + timeout;
  std::string buf;
  // A send that fails is no reason to stop: a server may answer from the head and close before the
  // rest of a large body has gone, and its answer stays readable after the reset that fails the send.
  sendAll(fd, buildRequest(call, port));
  size_t bodyAt = std::string::npos;
  while ((bodyAt = parseHead(buf, out)) == std::string::npos)
    if (!readSome(fd, buf, deadline)) break;
  if (bodyAt != std::string::npos) {
    // The reads that completed the head may have brought part of the body too, so it starts from
    // what is already buffered.
    std::string rest = buf.substr(bodyAt);
    if (equalFoldAscii(out.header("Transfer-Encoding"), "chunked")) {
      while (dechunk(rest, out.body))
        if (!readSome(fd, rest, deadline)) break;
    } else {
      size_t want = out.header("Content-Length").empty() ? 0 : std::stoul(out.header("Content-Length"));
      while (rest.size() < want)
        if (!readSome(fd, rest, deadline)) break;
      // Bytes beyond the announced length are dropped; if the deadline or the end came first, the
      // body is what arrived.
      out.body = rest.substr(0, want);
    }
  } else {
    out.status = 0;
  }
  ::close(fd);
  return out;
}

EventStream::EventStream(int port, const std::string& token, std::vector<std::pair<std::string, std::string>> extra) {
  fd_ = connectTo(port);
  if (fd_ < 0) return;
  HttpCall c{.method = "GET", .path = "/events"};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  for (auto& h : extra) c.headers.push_back(std::move(h));
  // Returning early here or below leaves status_ at 0, which is how a caller tells that no
  // complete head arrived.
  if (!sendAll(fd_, buildRequest(c, port))) return;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string buf;
  size_t bodyAt;
  while ((bodyAt = parseHead(buf, head_)) == std::string::npos)
    if (!readSome(fd_, buf, deadline)) return;
  status_ = head_.status;
  // The first events may have come with the head; they stay encoded here until next decodes them.
  raw_ = buf.substr(bodyAt);
  if (!equalFoldAscii(head_.header("Transfer-Encoding"), "chunked")) {
    // A plain answer: the body is what follows the head.
    size_t want = head_.header("Content-Length").empty() ? 0 : std::stoul(head_.header("Content-Length"));
    while (raw_.size() < want)
      if (!readSome(fd_, raw_, deadline)) break;
    head_.body = raw_;
    raw_.clear();
  }
}

EventStream::~EventStream() { close(); }

void EventStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless, including the destructor's, and makes fill fail
  // at once.
  fd_ = -1;
}

bool EventStream::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  if (!readSome(fd_, raw_, deadline)) return false;
  // True means that bytes arrived, not that a record is complete: a chunk may still be partial, so
  // next searches again and calls back if needed.
  dechunk(raw_, decoded_);
  return true;
}

std::optional<EventStream::Record> EventStream::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Decode what is already held before waiting: an event received together with the head would
  // otherwise sit in raw_ until the server sent something more.
  dechunk(raw_, decoded_);
  for (;;) {
    size_t end = decoded_.find("\n\n");
    if (end != std::string::npos) {
      std::string rec = decoded_.substr(0, end);
      // Removed with its blank line, so each record is handed out once and any text after it waits
      // for the next call.
      decoded_.erase(0, end + 2);
      Record r;
      for (const auto& line : split(rec, '\n')) {
        if (line.starts_with("event: ")) r.event = line.substr(7);
        else if (line.starts_with("data: ")) r.data = line.substr(6);
        else if (line.starts_with(":")) r.comment = std::string(trimSpace(std::string_view(line).substr(1)));
      }
      return r;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<EventStream::Record> EventStream::nextNamed(const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each call gets only the time that remains, so a steady flow of other records cannot stretch
    // the wait past the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto r = next(left);
    if (!r) return r;
    if (r->event == name) return r;
  }
}

int freePort() {
  // Below the kernel's ephemeral range, so outgoing connections of other tests never take it meanwhile;
  // random, so tests running side by side rarely pick the same one.
  static thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 30999);
  for (;;) {
    int port = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding alone tells whether the port is taken. No connection is ever made, so closing the
    // socket frees the port for the program about to use it.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace tormel::e2e
