// A stand-in of the VPN service for end-to-end tests: the simulated service (backend::Mock) behind the
// REST API the service client speaks, on a loopback port. Its one difference from the simulation: the
// gateway it hands out is a real one, given on the command line (endpoint and public key).
//
// Usage: tormel-service-standin GATEWAY_ENDPOINT GATEWAY_PUBLIC_KEY PEERS_FILE
// Prints "listening PORT" once it accepts connections. Every request is logged as "METHOD PATH STATUS" on
// standard error; the tunnel key of every registered device is appended to PEERS_FILE, for the test to
// admit it at the gateway. Ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "backend/mock.h"
#include "base/json.h"
#include "server/http.h"

namespace tormel {
namespace {

using server::Request;
using server::Response;

Response jsonAnswer(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The service's refusal: its status and {"error": code}.
Response errorAnswer(int status, std::string_view code) {
  json::Writer w;
  w.object([&] { w.field("error", code); });
  return jsonAnswer(status, w.take());
}

Response errorAnswer(const Error& err) {
  if (const auto* a = backend::findAPIError(err)) return errorAnswer(a->status, a->code);
  return errorAnswer(500, err.text());
}

template <class T>
Response answer(const Result<T>& r) {
  if (!r) return errorAnswer(r.error());
  return jsonAnswer(200, json::encode(*r));
}

Response answer(const Status& st) {
  if (!st) return errorAnswer(st.error());
  return Response{204, {}, {}};
}

// One text member of a JSON object body; "" when absent.
std::string text(const Request& req, std::string_view key) {
  auto v = json::parse(req.body);
  if (!v || !v->isObject()) return "";
  const json::Value* m = v->find(key);
  return m && m->isString() ? m->asString() : "";
}

// The object answer {KEY: value}.
template <class T>
Response wrapped(const Result<T>& r, std::string_view key) {
  if (!r) return errorAnswer(r.error());
  json::Writer w;
  w.object([&] { w.field(key, *r); });
  return jsonAnswer(200, w.take());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A path with its "%XX" escapes decoded; a malformed escape stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class StandIn {
 public:
  StandIn(std::string endpoint, std::string publicKey, std::string peersFile)
      : endpoint_(std::move(endpoint)), publicKey_(std::move(publicKey)), peersFile_(std::move(peersFile)) {}

  Response handle(Request& req) {
    // One request at a time: the bearer token is the simulation's shared state.
    std::lock_guard lk(mu_);
    std::string_view auth = req.header("Authorization");
    std::string bearer = auth.starts_with("Bearer ") ? std::string(auth.substr(7)) : "";
    // Only the token this service issued is a session.
    mock_->setToken(!issued_.empty() && bearer == issued_ ? bearer : "");
    Response r = route(req);
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), r.status);
    return r;
  }

 private:
  backend::Gateway real(backend::Gateway g) const {
    g.endpoint = endpoint_;
    g.publicKey = publicKey_;
    return g;
  }

  Response route(Request& req) {
    const Context& ctx = req.ctx;
    const std::string& m = req.method;
    const std::string p = unescape(req.path);
    auto under = [&](std::string_view prefix, std::string_view suffix, std::string& id) {
      if (!p.starts_with(prefix) || !p.ends_with(suffix) || p.size() <= prefix.size() + suffix.size()) return false;
      id = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
      return id.find('/') == std::string::npos;
    };
    std::string id;

    if (m == "POST" && p == "/api/auth/code") return answer(mock_->requestCode(ctx, text(req, "email"), text(req, "lang")));
    if (m == "POST" && p == "/api/auth/verify") {
      auto v = mock_->verify(ctx, text(req, "email"), text(req, "code"), text(req, "deviceName"));
      if (!v) return errorAnswer(v.error());
      issued_ = v->token;
      json::Writer w;
      w.object([&] {
        w.field("user", v->user);
        w.field("token", v->token);
      });
      return jsonAnswer(200, w.take());
    }
    if (m == "POST" && p == "/api/auth/logout") {
      issued_.clear();
      return answer(mock_->logout(ctx));
    }
    if (m == "GET" && p == "/api/me") return answer(mock_->me(ctx));
    if (m == "GET" && p == "/api/devices") return answer(mock_->devices(ctx));
    if (m == "POST" && p == "/api/devices") {
      backend::DeviceRegistration reg;
      if (!json::decode(req.body, reg)) return errorAnswer(400, "bad_request");
      auto r = mock_->registerDevice(ctx, reg);
      if (r) std::ofstream(peersFile_, std::ios::app) << reg.publicKey << "\n";
      return wrapped(r, "id");
    }
    if (m == "DELETE" && under("/api/devices/", "", id)) return answer(mock_->deleteDevice(ctx, id));
    if (m == "GET" && p == "/api/countries") return answer(mock_->countries(ctx));
    if (m == "POST" && p == "/api/connect") {
      auto c = mock_->connect(ctx, text(req, "deviceId"), text(req, "country"), text(req, "mode"));
      if (c && c->status == "ready") c->gateway = real(c->gateway);
      return answer(c);
    }
    if (m == "POST" && under("/api/connect/", "/reject", id)) return answer(mock_->reject(ctx, id, text(req, "reason")));
    if (m == "GET" && under("/api/connect/", "", id)) {
      auto s = mock_->connectStatus(ctx, id);
      if (s && s->gateway) s->gateway = real(*s->gateway);
      return answer(s);
    }
    if (m == "POST" && p == "/api/disconnect") return answer(mock_->disconnect(ctx, text(req, "sessionId")));
    if (m == "POST" && under("/api/sessions/", "/sign", id))
      return answer(mock_->signReceipt(ctx, id, text(req, "signature")));
    if (m == "GET" && under("/api/sessions/", "/receipt", id)) return answer(mock_->receipt(ctx, id));
    if (m == "GET" && p == "/api/relay") return answer(mock_->relay(ctx));
    if (m == "PUT" && p == "/api/relay") {
      backend::RelayUpdate u;
      if (!json::decode(req.body, u)) return errorAnswer(400, "bad_request");
      return answer(mock_->setRelay(ctx, u));
    }
    if (m == "POST" && p == "/api/relay/heartbeat") {
      backend::Heartbeat hb;
      if (!json::decode(req.body, hb)) return errorAnswer(400, "bad_request");
      return wrapped(mock_->heartbeat(ctx, hb), "action");
    }
    if (m == "POST" && p == "/api/credits/redeem") return wrapped(mock_->redeem(ctx, text(req, "reward")), "balance");
    if (m == "GET" && p == "/api/registry/versions") return answer(mock_->versions(ctx));
    if (m == "GET" && p == "/api/plans") return answer(mock_->plans(ctx));
    if (m == "POST" && p == "/api/checkout") return wrapped(mock_->checkout(ctx, text(req, "plan")), "url");
    if (m == "POST" && p == "/api/portal") return wrapped(mock_->portal(ctx), "url");
    return errorAnswer(404, "not_found");
  }

  const std::string endpoint_, publicKey_, peersFile_;
  std::mutex mu_;
  std::shared_ptr<backend::Mock> mock_ = backend::NewMock();
  std::string issued_;
};

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s GATEWAY_ENDPOINT GATEWAY_PUBLIC_KEY PEERS_FILE\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  StandIn service(argv[1], argv[2], argv[3]);
  server::HttpServer http([&service](Request& req) -> server::Reply { return service.handle(req); });
  if (auto st = http.listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("listening %u\n", unsigned(http.port()));
  std::fflush(stdout);
  std::thread stopper([&http, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    http.shutdown(std::chrono::seconds(1));
  });
  auto st = http.serve();
  // Ends the stopper when serving stopped for another reason.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (!st) std::fprintf(stderr, "serve: %s\n", st.error().text().c_str());
  return st ? 0 : 1;
}

}  // namespace
}  // namespace tormel

int main(int argc, char** argv) { return tormel::run(argc, argv); }
