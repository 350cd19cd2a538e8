#pragma once
// The local control API: a bearer token, a guard on host, origin and token, and the route table.
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "server/http.h"

namespace tormel::engine {
class Engine;
}

namespace tormel::server {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr size_t kBodyLimit = 1 << 20;

class Server {
 public:
  // Draws the token and fills the allowed hosts and origins.
  static Result<std::unique_ptr<Server>> New(engine::Engine& eng, const std::string& listen, bool mock);

  const std::string& token() const { return token_; }
  // The guard in front of the route table.
  Handler handler();

 private:
  Server(engine::Engine& eng, bool mock) : eng_(eng), mock_(mock) {}
  Reply guard(Request& req);
  Reply route(Request& req);

  engine::Engine& eng_;
  std::string token_;
  std::set<std::string, std::less<>> origins_;
  std::set<std::string, std::less<>> hosts_;
  bool mock_;
};

// Writes "api-token" in the folder (through ".tmp", shared with the desktop program's group as root)
// and returns its path.
Result<std::string> WriteToken(const std::string& dir, const std::string& token);

// A JSON answer: the value's text and one line feed, <, > and & escaped.
Response jsonResponse(int status, const std::string& jsonText);
Response errorResponse(int status, std::string_view code);

}  // namespace tormel::server
