#include "server/server.h"

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "engine/engine.h"

namespace tormel::server {

namespace {

// Origins of the desktop program's web view, then the interface's development server.
constexpr const char* kBuiltinOrigins[] = {
    "tormel://localhost", "http://tormel.localhost", "https://tormel.localhost",
    "http://localhost:1420", "http://127.0.0.1:1420",
};

Result<std::string> portOf(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("address " + listen + ": missing port in address");
  if (!listen.empty() && listen.front() == '[' && listen.find(']') > colon)
    return fail("address " + listen + ": missing port in address");
  return listen.substr(colon + 1);
}

}  // namespace

Response jsonResponse(int status, const std::string& jsonText) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = jsonText;
  r.body += '\n';
  return r;
}

Response errorResponse(int status, std::string_view code) {
  json::Writer w;
  w.object([&] { w.field("error", code); });
  return jsonResponse(status, w.take());
}

Result<std::unique_ptr<Server>> Server::New(engine::Engine& eng, const std::string& listen, bool mock) {
  std::unique_ptr<Server> s(new Server(eng, mock));
  uint8_t raw[32];
  if (auto st = crypto::randomBytes(raw); !st) return fail(st.error());
  s->token_ = hexEncode(raw);
  crypto::wipe(raw);

  for (const char* o : kBuiltinOrigins) s->origins_.insert(o);
  if (auto extra = config::processEnv("TORMEL_ORIGINS")) {
    for (const auto& piece : split(*extra, ',')) {
      auto o = trimSpace(piece);
      if (!o.empty()) s->origins_.insert(std::string(o));
    }
  }
  auto port = portOf(listen);
  if (!port) return fail(port.error());
  for (const char* h : {"127.0.0.1:", "localhost:", "[::1]:"}) s->hosts_.insert(h + *port);
  return s;
}

Handler Server::handler() {
  return [this](Request& req) { return guard(req); };
}

Reply Server::guard(Request& req) {
  if (!hosts_.contains(req.header("Host"))) return errorResponse(403, "bad_host");
  Headers cors;
  if (auto origin = req.header("Origin"); !origin.empty()) {
    if (!origins_.contains(origin)) return errorResponse(403, "bad_origin");
    cors = {{"Access-Control-Allow-Origin", std::string(origin)},
            {"Vary", "Origin"},
            {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
            {"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS"},
            {"Access-Control-Max-Age", "600"}};
  }
  auto withCors = [&](Reply r) {
    Response& head = std::holds_alternative<Response>(r) ? std::get<Response>(r) : std::get<Stream>(r).head;
    head.headers.insert(head.headers.begin(), cors.begin(), cors.end());
    return r;
  };
  if (req.method == "OPTIONS") return withCors(Response{.status = 204});
  if (req.path != "/health") {
    std::string_view auth = req.header("Authorization");
    if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
    if (!crypto::constantTimeEqual(auth, token_)) return withCors(errorResponse(401, "unauthorized"));
  }
  return withCors(route(req));
}

Reply Server::route(Request& req) {
  if (req.path == "/health") {
    if (req.method != "GET") {
      Response r{.status = 405, .headers = {{"Allow", "GET"}, {"Content-Type", "text/plain; charset=utf-8"}},
                 .body = "Method Not Allowed\n"};
      return r;
    }
    json::Writer w;
    w.object([&] {
      w.field("mock", mock_);
      w.field("ok", true);
      w.field("version", kVersion);
    });
    return jsonResponse(200, w.take());
  }
  return Response{.status = 404, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = "404 page not found\n"};
}

Result<std::string> WriteToken(const std::string& dir, const std::string& token) {
  std::string path = joinPath(dir, "api-token");
  std::string tmp = path + ".tmp";
  // Shared under its temporary name, so the final name never has the wrong owner or mode.
  if (auto st = writeFile(tmp, token, 0600); !st) return fail(st.error());
  if (auto sh = config::ShareFile(tmp); !sh) return fail(sh.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmp + " " + path, errno));
  return path;
}

}  // namespace tormel::server
