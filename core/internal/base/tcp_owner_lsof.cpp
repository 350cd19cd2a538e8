#include "base/tcp_owner_lsof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "base/strings.h"

namespace tormel::lsoftcp {

namespace {

struct End {
  Ip16 address{};
  uint16_t port = 0;
  bool operator==(const End&) const = default;
};

std::optional<End> endOf(const TcpEndpoint& e) {
  auto a = ip16(e.address);
  if (!a || e.port == 0) return std::nullopt;
  return End{*a, e.port};
}

// How -i takes an address: IPv4 as it is (also for the IPv4-mapped form, which lsof lists as IPv4 on
// Linux), IPv6 in brackets. Written from the parsed bytes, so nothing but an address reaches lsof.
std::string spelled(const End& e) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isMappedIPv4(e.address)) {
    ::inet_ntop(AF_INET, &e.address[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(e.port);
  }
  ::inet_ntop(AF_INET6, e.address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(e.port);
}

// "127.0.0.1:80" or "[::1]:80".
std::optional<End> endIn(std::string_view text) {
  std::string_view address, port;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto a = ip16(address);
  auto p = parsePort(port, PortUse::Dial);
  if (!a || !p) return std::nullopt;
  return End{*a, *p};
}

// A connected socket's name, "local->remote"; a listener's has no remote end.
std::optional<std::pair<End, End>> connectionIn(std::string_view name) {
  size_t arrow = name.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto local = endIn(name.substr(0, arrow)), remote = endIn(name.substr(arrow + 2));
  if (!local || !remote) return std::nullopt;
  return std::pair{*local, *remote};
}

template <class T>
bool decimal(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<uid_t> clientOwner(const Context& ctx, Runner& runner, const std::string& lsof,
                                 const TcpEndpoint& client, const TcpEndpoint& server) {
  auto local = endOf(client), remote = endOf(server);
  if (!local || !remote) return std::nullopt;
  // lsof exits with 1 when it finds nothing: like any failure, nobody is known.
  RunResult r = runner.run(ctx, Command{.name = lsof,
                                        .args = {"-nP", "-iTCP@" + spelled(*local), "-Fpufn"},
                                        .timeout = kTimeout});
  if (r.err) return std::nullopt;

  // Field output: one field a line, its letter first. A process's fields ("p" pid, "u" user) come
  // before its files' ("f" descriptor, "n" name); lsof may add fields of its own, which are skipped.
  const pid_t self = ::getpid();
  pid_t pid = 0;
  std::optional<uid_t> user, owner;
  bool inFile = false;
  for (std::string_view line : split(r.stdOut, '\n')) {
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    switch (line[0]) {
      case 'p':
        if (!decimal(value, pid) || pid <= 0) return std::nullopt;
        user.reset();
        inFile = false;
        break;
      case 'u': {
        uid_t u;
        if (pid <= 0 || inFile || !decimal(value, u)) return std::nullopt;
        user = u;
        break;
      }
      case 'f':
        if (pid <= 0) return std::nullopt;
        inFile = true;
        break;
      case 'n': {
        if (!inFile) return std::nullopt;
        auto ends = connectionIn(value);
        if (!ends || ends->first != *local || ends->second != *remote) break;
        // This process's own socket is no caller; holders of differing users tell no one user.
        if (pid == self || !user || (owner && *owner != *user)) return std::nullopt;
        owner = user;
        break;
      }
      default:
        break;
    }
  }
  if (owner == uid_t{0}) return std::nullopt;
  return owner;
}

}  // namespace tormel::lsoftcp
