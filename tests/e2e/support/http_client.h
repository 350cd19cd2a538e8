#pragma once
// A minimal blocking HTTP/1.1 client for black-box tests (loopback only).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tormel::e2e {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  // Connect with a socket of this user and group, as a client that user runs would (root only).
  std::optional<std::pair<uid_t, gid_t>> asUser;
};

HttpReply httpRequest(int port, const HttpCall& call, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A server-sent event stream read record by record.
class EventStream {
 public:
  struct Record {
    std::string event;  // "" for a comment record
    std::string data;
    std::string comment;
  };
  EventStream(int port, const std::string& token, std::vector<std::pair<std::string, std::string>> extra = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  int status() const { return status_; }
  const HttpReply& head() const { return head_; }
  // The next record, or nullopt when none arrived in time or the stream ended.
  std::optional<Record> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next record with this event name (others are skipped).
  std::optional<Record> nextNamed(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  HttpReply head_;
  std::string raw_;      // bytes after the head, still chunk-encoded
  std::string decoded_;  // de-chunked text not yet parsed
};

// A free TCP port on 127.0.0.1 at the time of the call.
int freePort();

}  // namespace tormel::e2e
