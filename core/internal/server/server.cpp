/*
 * Serves a JSON control interface over the engine, for clients that name a loopback host and hold
 * the token made at start. New fills the token, the origin and host sets and the route table,
 * which the request methods then consult. The guard runs admit, which settles refusals and
 * preflights and marks quick routes; the handler runs route, which looks up the path and method
 * and calls the engine. Plain routes decode the body, call the engine and encode its result or
 * error, while the event route returns a stream whose callbacks share one subscription.
 */
#include "server/server.h"

#include <mutex>

#include "backend/api_error.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/tcp_owner.h"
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
  if (colon == std::string::npos) return tormel::fail("address " + listen + ": missing port in address");
  // In "[::1]" the last colon belongs to the address, before the bracket, so there is no port. An
  // unclosed bracket ends here too, since npos is greater than any position.
  if (!listen.empty() && listen.front() == '[' && listen.find(']') > colon)
    return tormel::fail("address " + listen + ": missing port in address");
  return listen.substr(colon + 1);
}

const Headers kPlainText = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

template <class T>
Response okJSON(int status, const T& v) {
  return jsonResponse(status, json::encode(v));
}

// One plain object built on the spot: {"key": value}.
template <class T>
Response oneField(const char* key, const T& v) {
  json::Writer w;
  w.object([&] { w.field(key, v); });
  return jsonResponse(200, w.take());
}

Response noContent() { return Response{.status = 204}; }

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

// Returns the answer to send when the body is unusable, or nullopt when the route may go on.
std::optional<Response> Server::decode(const Request& req, const std::function<void(json::Fields&)>& fields) {
  bool empty = false;
  auto v = json::parseFirst(req.body, &empty);
  // A value cut off by the size limit fails to parse; nothing but white space up to the limit is no
  // empty body either.
  if (!v || (empty && req.bodyTruncated)) return errorResponse(400, "invalid_json");
  // The callback does not run for an empty body, so the caller's variables keep their initial
  // values; a route whose fields are required must cope with that.
  if (empty) return std::nullopt;
  if (!json::readObject(*v, fields)) return errorResponse(400, "invalid_json");
  return std::nullopt;
}

// The order matters: an error reported by the backend keeps its own status and code, and only then
// is the error tried as a failed connection. A backend status below 400 becomes 502, since an
// error must not reach the client looking like a success.
Response Server::fail(const Error& err) {
  if (const auto* a = backend::findAPIError(err))
    return errorResponse(a->status < 400 ? 502 : a->status, a->code.empty() ? "error" : a->code);
  if (isTransport(err) || err.text().find("connection refused") != std::string::npos)
    return errorResponse(502, "backend_unreachable");
  return errorResponse(500, err.text());
}

Result<std::unique_ptr<Server>> Server::New(engine::Engine& eng, const std::string& listen, bool mock,
                                            std::chrono::milliseconds pingEvery) {
  std::unique_ptr<Server> s(new Server(eng, mock, pingEvery));
  uint8_t raw[32];
  // Qualified because plain fail would name Server::fail here, which builds a Response.
  if (auto st = crypto::randomBytes(raw); !st) return tormel::fail(st.error());
  // 32 random bytes become 64 hex characters; the raw copy on the stack is wiped once the text
  // exists.
  s->token_ = hexEncode(raw);
  crypto::wipe(raw);

  for (const char* o : kBuiltinOrigins) s->origins_.insert(o);
  // The variable adds to the built-in origins and does not replace them. Blank pieces are dropped:
  // "a, ,b" adds "a" and "b".
  if (auto extra = config::processEnv("TORMEL_ORIGINS")) {
    for (const auto& piece : split(*extra, ',')) {
      auto o = trimSpace(piece);
      if (!o.empty()) s->origins_.insert(std::string(o));
    }
  }
  auto port = portOf(listen);
  if (!port) return tormel::fail(port.error());
  for (const char* h : {"127.0.0.1:", "localhost:", "[::1]:"}) s->hosts_.insert(h + *port);
  s->addRoutes();
  return s;
}

// The returned function holds a bare this, as the guard's does, so the Server must outlive both.
Handler Server::handler() {
  return [this](Request& req) { return route(req); };
}

Guard Server::guard() {
  return [this](const Request& req) { return admit(req); };
}

Admission Server::admit(const Request& req) const {
  // A web page that reaches this port through another domain name still sends that name as Host,
  // and is refused here whatever its origin.
  if (!hosts_.contains(req.host)) return {.answer = errorResponse(403, "bad_host")};
  Admission a;
  // A request without an Origin skips this check and gets no CORS headers. Otherwise the one
  // matching origin is echoed, and Vary keeps a cache from reusing the answer for another origin.
  if (auto origin = req.header("Origin"); !origin.empty()) {
    if (!origins_.contains(origin)) return {.answer = errorResponse(403, "bad_origin")};
    a.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                 {"Vary", "Origin"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS"},
                 {"Access-Control-Max-Age", "600"}};
  }
  // A browser's preflight carries no Authorization header, so it must be answered before the token
  // check.
  if (req.method == "OPTIONS") {
    a.answer = noContent();
    return a;
  }
  std::string_view auth = req.header("Authorization");
  if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
  // The token also vouches for a connection that only asks for /health.
  a.authorised = crypto::constantTimeEqual(auth, token_);
  // The refusal keeps the CORS headers set above, so a page from an accepted origin can read the
  // 401.
  if (!a.authorised && req.path != "/health") {
    a.answer = errorResponse(401, "unauthorized");
    return a;
  }
  // The flag is looked up here without running the route. An unknown path or method leaves it at
  // its default, and route produces the 404 or 405.
  if (auto it = routes_.find(req.path); it != routes_.end())
    for (const auto& e : it->second)
      if (e.method == req.method) a.quick = e.runs == Runs::Quick;
  return a;
}

// Register a method and path pair once: route runs the first matching entry, while admit takes the
// flag from the last.
void Server::add(const std::string& method, const std::string& path, Route r, Runs runs) {
  routes_[path].push_back(Entry{method, std::move(r), runs});
}

Reply Server::route(Request& req) {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return Response{.status = 404, .headers = kPlainText, .body = "404 page not found\n"};
  // The set keeps the methods sorted, so a DELETE on "/settings" is told "GET, PUT".
  std::set<std::string> allowed;
  for (auto& e : it->second) {
    if (e.method == req.method) return e.route(req);
    allowed.insert(e.method);
  }
  Response r{.status = 405, .headers = kPlainText, .body = "Method Not Allowed\n"};
  r.headers.emplace_back("Allow", join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
  return r;
}

void Server::addRoutes() {
  // Capturing this reference by reference binds the engine itself, not the local name, so the
  // routes stay valid after this method returns, for as long as the engine lives.
  engine::Engine& eng = eng_;

  add("GET", "/health", [this](Request&) -> Reply {
    json::Writer w;
    w.object([&] {
      w.field("mock", mock_);
      w.field("ok", true);
      w.field("version", kVersion);
    });
    return jsonResponse(200, w.take());
  }, Runs::Quick);

  add("GET", "/state", [&eng](Request&) -> Reply { return okJSON(200, eng.snapshot()); }, Runs::Quick);

  add("POST", "/login/code", [&eng](Request& req) -> Reply {
    std::string email, lang;
    if (auto bad = decode(req, [&](json::Fields& f) { f("email", email)("lang", lang); })) return *bad;
    if (auto st = eng.requestCode(req.ctx, std::string(trimSpace(email)), lang); !st) return fail(st.error());
    return noContent();
  });

  add("POST", "/login/verify", [&eng](Request& req) -> Reply {
    std::string email, code;
    if (auto bad = decode(req, [&](json::Fields& f) { f("email", email)("code", code); })) return *bad;
    if (auto st = eng.verify(req.ctx, std::string(trimSpace(email)), std::string(trimSpace(code))); !st)
      return fail(st.error());
    return okJSON(200, eng.snapshot());
  });

  add("POST", "/logout", [&eng](Request& req) -> Reply {
    (void)eng.logout(req.ctx);
    return noContent();
  });

  add("GET", "/countries", [&eng](Request& req) -> Reply {
    auto list = eng.countries(req.ctx);
    if (!list) return fail(list.error());
    return okJSON(200, *list);
  });

  // 202 says the request was accepted, not that the connection is up; the snapshot shows the state
  // at this moment.
  add("POST", "/connect", [&eng](Request& req) -> Reply {
    std::string country, mode;
    if (auto bad = decode(req, [&](json::Fields& f) { f("country", country)("mode", mode); })) return *bad;
    if (auto st = eng.connectMode(country, mode); !st) return fail(st.error());
    return okJSON(202, eng.snapshot());
  });

  add("POST", "/connect/cancel", [&eng](Request& req) -> Reply {
    (void)eng.cancelConnect(req.ctx);
    return okJSON(200, eng.snapshot());
  });

  add("POST", "/disconnect", [&eng](Request& req) -> Reply {
    (void)eng.disconnect(req.ctx);
    return okJSON(200, eng.snapshot());
  });

  add("GET", "/receipt", [&eng](Request& req) -> Reply {
    auto view = eng.receipt(req.ctx);
    if (!view) return fail(view.error());
    return okJSON(200, *view);
  });

  add("POST", "/receipt/export", [&eng](Request& req) -> Reply {
    std::string path;
    if (auto bad = decode(req, [&](json::Fields& f) { f("path", path); })) return *bad;
    // The owner lookup is handed over as a function, so it runs only if the engine calls it. It
    // refers to req and must not be kept beyond this call.
    auto written = eng.exportReceipt(req.ctx, path, [&req] { return tcpClientOwner(req.ctx, req.remote, req.local); });
    if (!written) return fail(written.error());
    return oneField("path", *written);
  });

  add("GET", "/verification", [&eng](Request& req) -> Reply { return okJSON(200, eng.verification(req.ctx)); });

  add("GET", "/account", [&eng](Request& req) -> Reply {
    auto acc = eng.account(req.ctx);
    if (!acc) return fail(acc.error());
    return okJSON(200, *acc);
  });

  add("GET", "/relay", [&eng](Request& req) -> Reply { return okJSON(200, eng.relayView(req.ctx)); });

  add("PUT", "/relay", [&eng](Request& req) -> Reply {
    engine::RelayUpdate u;
    if (auto bad = decode(req, [&](json::Fields& f) { f("enabled", u.enabled)("capGb", u.capGb)("consent", u.consent); }))
      return *bad;
    if (auto st = eng.setRelay(req.ctx, u); !st) return fail(st.error());
    return okJSON(200, eng.relayView(req.ctx));
  });

  add("POST", "/relay/pause", [&eng](Request& req) -> Reply {
    int64_t minutes = 0;
    if (auto bad = decode(req, [&](json::Fields& f) { f("minutes", minutes); })) return *bad;
    eng.pauseRelay(engine::pauseMinutes(minutes));
    return okJSON(200, eng.relayView(req.ctx));
  });

  add("POST", "/credits/redeem", [&eng](Request& req) -> Reply {
    std::string reward;
    if (auto bad = decode(req, [&](json::Fields& f) { f("reward", reward); })) return *bad;
    auto balance = eng.redeem(req.ctx, reward);
    if (!balance) return fail(balance.error());
    return oneField("balance", *balance);
  });

  add("GET", "/settings", [&eng](Request&) -> Reply { return okJSON(200, eng.settings()); },
      Runs::Quick);

  // The engine gets the raw body, so decode's check for a cut-off body does not apply and is made
  // here first.
  add("PUT", "/settings", [&eng](Request& req) -> Reply {
    if (req.bodyTruncated) return errorResponse(400, "invalid_body");
    auto s = eng.patchSettings(req.body);
    if (!s) return errorResponse(400, s.error().text());
    return okJSON(200, *s);
  });

  add("POST", "/checkout", [&eng](Request& req) -> Reply {
    std::string plan;
    if (auto bad = decode(req, [&](json::Fields& f) { f("plan", plan); })) return *bad;
    auto url = eng.checkout(req.ctx, plan);
    if (!url) return fail(url.error());
    return oneField("url", *url);
  });

  add("POST", "/portal", [&eng](Request& req) -> Reply {
    auto url = eng.portal(req.ctx);
    if (!url) return fail(url.error());
    return oneField("url", *url);
  });

  add("GET", "/events", [this](Request& req) { return events(req); }, Runs::Quick);

  // Without mock the route is not registered at all, and the path answers 404 like any unknown
  // one.
  if (mock_) {
    add("POST", "/dev/simulate", [&eng](Request& req) -> Reply {
      std::string kind;
      if (auto bad = decode(req, [&](json::Fields& f) { f("kind", kind); })) return *bad;
      if (auto st = eng.simulate(kind); !st) return errorResponse(400, st.error().text());
      return noContent();
    });
  }
}

// One subscription per stream. The engine's publish wakes the connection; nothing waits on a thread.
Reply Server::events(Request&) {
  // Shared by the open, pull and close callbacks, which keep it alive. The mutex guards the other
  // fields; calls into the queue and unsubscribe are made after it is released, so they never run
  // under this lock.
  struct Feed {
    std::mutex mu;
    engine::Subscription q;
    std::function<void()> unsubscribe;
    bool closed = false;
  };
  auto feed = std::make_shared<Feed>();
  Stream s;
  s.head = Response{.status = 200,
                    .headers = {{"Content-Type", "text/event-stream"},
                                {"Cache-Control", "no-cache"},
                                {"Connection", "keep-alive"}}};
  s.tickEvery = pingEvery_;
  s.open = [feed, &eng = eng_](std::function<void()> wake) {
    auto [q, unsubscribe] = eng.subscribe();
    q->setNotifier(wake);
    // If close ran first, it found nothing to release, so open must undo its own subscription. The
    // flag is copied out so that this happens outside the lock.
    bool closed;
    {
      std::lock_guard lk(feed->mu);
      closed = feed->closed;
      if (!closed) {
        feed->q = q;
        feed->unsubscribe = unsubscribe;
      }
    }
    if (closed) {
      q->setNotifier(nullptr);
      unsubscribe();
      return;
    }
    wake();  // the first "state" went in before the notifier
  };
  s.pull = [feed](std::string& out) {
    engine::Subscription q;
    {
      std::lock_guard lk(feed->mu);
      q = feed->q;
    }
    // A wake can arrive between setNotifier and the storing of q. That pull finds nothing and
    // returns; the wake at the end of open makes up for it.
    if (!q) return;
    // Empties the queue, so one wake may cover several events. Each goes out as an "event:" line,
    // a "data:" line and the blank line that ends it for the client.
    while (auto ev = q->tryPop()) {
      if (!ev->data) continue;  // not encodable: skipped
      out += "event: ";
      out += ev->name;
      out += "\ndata: ";
      out += *ev->data;
      out += "\n\n";
    }
  };
  // A line that starts with a colon is a comment in an event stream: it puts bytes on an idle
  // connection without raising an event in the client.
  s.tick = [](std::string& out) { out += ": ping\n\n"; };
  s.close = [feed] {
    engine::Subscription q;
    std::function<void()> unsubscribe;
    {
      std::lock_guard lk(feed->mu);
      // Set under the same lock that takes the subscription: either open has stored it and it is
      // released here, or open sees the flag and releases it itself.
      feed->closed = true;
      q = std::move(feed->q);
      unsubscribe = std::move(feed->unsubscribe);
    }
    if (q) q->setNotifier(nullptr);  // the wake function holds the connection
    if (unsubscribe) unsubscribe();
  };
  return s;
}

// Returns the path of the written token, so that the caller can tell where it is. Mode 0600 limits
// access to the file's owner.
Result<std::string> WriteToken(const DataDir& dir, const std::string& token) {
  // Shared under its temporary name, so the final name never has the wrong owner or mode.
  if (auto st = dir.write("api-token", token, 0600, config::ShareFile); !st) return tormel::fail(st.error());
  return dir.pathOf("api-token");
}

}  // namespace tormel::server
