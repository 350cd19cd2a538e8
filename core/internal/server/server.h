#pragma once
// The local control API: a bearer token, a guard on host, origin and token, and the route table.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/datadir.h"
#include "base/error.h"
#include "server/http.h"

namespace tormel::engine {
class Engine;
}
namespace tormel::json {
class Fields;
}

namespace tormel::server {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr size_t kBodyLimit = 1 << 20;
// Keeps idle event streams open through proxies and sleeping clients.
inline constexpr std::chrono::milliseconds kPingEvery{15'000};

class Server {
 public:
  // Draws the token and fills the allowed hosts and origins.
  static Result<std::unique_ptr<Server>> New(engine::Engine& eng, const std::string& listen, bool mock,
                                             std::chrono::milliseconds pingEvery = kPingEvery);

  const std::string& token() const { return token_; }
  // The guard on host, origin and token, run as soon as a request's head is read: a refused request
  // is answered before any of its body is read.
  Guard guard();
  // The route table, for the requests the guard let through.
  Handler handler();

  // Reads the first JSON value of the body through the route's field table. nullopt lets the route go on
  // (an empty body too, leaving every field at its zero value); otherwise the 400 answer.
  static std::optional<Response> decode(const Request& req, const std::function<void(json::Fields&)>& fields);
  // The answer for an operation's error.
  static Response fail(const Error& err);

 private:
  using Route = std::function<Reply(Request&)>;
  // A quick route answers from memory without blocking and runs on an I/O thread; any other may call
  // the service or the tunnels and runs on a worker.
  enum class Runs { OnWorker, Quick };
  struct Entry {
    std::string method;
    Route route;
    Runs runs;
  };
  Server(engine::Engine& eng, bool mock, std::chrono::milliseconds pingEvery)
      : eng_(eng), mock_(mock), pingEvery_(pingEvery) {}
  void addRoutes();
  void add(const std::string& method, const std::string& path, Route r, Runs runs = Runs::OnWorker);
  Admission admit(const Request& req) const;
  Reply route(Request& req);
  Reply events(Request& req);

  engine::Engine& eng_;
  std::string token_;
  std::set<std::string, std::less<>> origins_;
  std::set<std::string, std::less<>> hosts_;
  bool mock_;
  std::chrono::milliseconds pingEvery_;
  // path -> routes, methods in the order added
  std::map<std::string, std::vector<Entry>, std::less<>> routes_;
};

// Writes "api-token" in the folder (through ".tmp", shared with the desktop program's group as root)
// and returns its path.
Result<std::string> WriteToken(const DataDir& dir, const std::string& token);

// A JSON answer: the value's text and one line feed, <, > and & escaped.
Response jsonResponse(int status, const std::string& jsonText);
Response errorResponse(int status, std::string_view code);

}  // namespace tormel::server
