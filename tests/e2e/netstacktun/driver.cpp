// Drives the proxy mode's tunnel (netstacktun: our WireGuard device over the userspace stack) for the
// end-to-end test. One command per line on standard input, one answer per line on standard output
// ("ok ..." or "err TEXT"):
//   up PRIVATEKEY PEERKEY ENDPOINT ADDRESS DNS,... ALLOWED,... MTU   (keys in hex; "-" for an empty list)
//   down | stats -> ok RX TX HANDSHAKE_UNIX_NS LATENCY_MS
//   get HOST:PORT PATH -> ok STATUS BODY   (HTTP/1.0 through the tunnel; the body on one line)
//   hold HOST:PORT -> ok   (connects, then reads in the background until the connection ends)
//   held -> ok eof | err TEXT   (how that read ended; waits for it at most 10 s)
//   proxy -> ok PORT   (the local proxy over the tunnel, on 127.0.0.1, until the end of input)
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "driver.h"
#include "netstacktun/tunnel.h"
#include "proxy/server.h"

using namespace tormel;
using namespace std::chrono_literals;
using e2e::answer;

namespace {

// The response to GET path.
Result<std::string> fetch(netstacktun::Tunnel& t, const std::string& hostPort, const std::string& path) {
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  auto conn = t.dialContext(ctx, "tcp", hostPort);
  cancel();
  if (!conn) return fail(conn.error());
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
  if (auto w = (*conn)->write(std::as_bytes(std::span(req.data(), req.size()))); !w) return fail(w.error());
  std::string resp;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = (*conn)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    resp.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->close();
  return resp;
}

Result<std::string> get(netstacktun::Tunnel& t, const std::string& hostPort, const std::string& path) {
  auto r = fetch(t, hostPort, path);
  if (!r) return r;
  const std::string& resp = *r;
  auto sp = resp.find(' ');
  auto end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return fail("réponse HTTP illisible : " + resp);
  return resp.substr(sp + 1, 3) + " " + resp.substr(end + 4);
}

}  // namespace

int main() {
  auto loops = std::make_shared<net::Loops>();
  auto t = netstacktun::New();
  std::future<Status> held;
  std::shared_ptr<proxy::Server> srv;
  std::string line;
  std::vector<std::string> w;
  while (e2e::readCommand(line, w)) {
    if (w[0] == "up" && w.size() == 8) {
      tunnel::Config cfg;
      Status s = e2e::parseTunnelConfig(w, cfg);
      if (s) s = t->up(Context::background(), cfg);
      answer(s);
    } else if (w[0] == "down" && w.size() == 1) {
      answer(t->down());
    } else if (w[0] == "stats" && w.size() == 1) {
      e2e::answerStats(t->stats());
    } else if (w[0] == "get" && w.size() == 3) {
      auto r = get(*t, w[1], w[2]);
      answer(r ? ok() : fail(r.error()), r ? "ok " + e2e::oneLine(*r) : "");
    } else if (w[0] == "proxy" && w.size() == 1) {
      if (!srv) {
        auto r = proxy::Listen(t, loops);
        if (!r) {
          answer(fail(r.error()));
          continue;
        }
        srv = std::move(*r);
      }
      answer(ok(), strf("ok %d", srv->port()));
    } else if (w[0] == "hold" && w.size() == 2) {
      auto [ctx, cancel] = withTimeout(Context::background(), 10s);
      auto conn = t->dialContext(ctx, "tcp", w[1]);
      cancel();
      if (!conn) {
        answer(fail(conn.error()));
        continue;
      }
      held = std::async(std::launch::async, [c = std::shared_ptr<net::Conn>(std::move(*conn))]() -> Status {
        std::byte b[512];
        for (;;) {
          auto n = c->read(b);
          if (!n) return fail(n.error());
          if (*n == 0) return ok();
        }
      });
      answer(ok());
    } else if (w[0] == "held" && w.size() == 1) {
      if (!held.valid() || held.wait_for(10s) != std::future_status::ready) {
        answer(fail("la lecture n'a pas pris fin"));
        continue;
      }
      answer(held.get(), "ok eof");
    } else {
      answer(fail("commande inconnue : " + line));
    }
  }
  if (srv) (void)srv->close();
  (void)t->down();
  if (held.valid()) held.wait();
  return 0;
}
