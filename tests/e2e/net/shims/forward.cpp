// One macOS tool stand-in, named by the link it runs as (ifconfig, route, pfctl, networksetup,
// osascript): hands its name, arguments, environment and standard input to the stand-ins' server
// (server.py) on $TORMEL_SHIM_STATE/tools.sock, then ends as the tool would, with the server's
// output and status. The server keeps the tools loaded, so a call costs only this small process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

// Netstrings ("5:hello,"): the length first, so that any byte may appear in a field.
void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

bool take(std::string_view& in, std::string_view& field) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (in.size() < colon + n + 2 || in[colon + 1 + n] != ',') return false;
  field = in.substr(colon + 1, n);
  in.remove_prefix(colon + n + 2);
  return true;
}

bool readAll(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tool stand-in: %s\n", what.c_str());
  return 70;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a server gone answers EPIPE, told as such
  const char* state = std::getenv("TORMEL_SHIM_STATE");
  if (!state) return fail("TORMEL_SHIM_STATE is not set");
  std::string path = std::string(state) + "/tools.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  std::string_view name = argv[0];
  std::string request;
  put(request, name.substr(name.rfind('/') + 1));
  put(request, std::to_string(argc - 1));
  for (int i = 1; i < argc; ++i) put(request, argv[i]);
  size_t envc = 0;
  while (environ[envc]) ++envc;
  put(request, std::to_string(envc));
  for (size_t i = 0; i < envc; ++i) put(request, environ[i]);
  std::string input;
  if (!::isatty(0) && !readAll(0, input)) return fail(std::string("standard input: ") + std::strerror(errno));
  put(request, input);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(path + ": " + std::strerror(errno));
  std::string reply;
  if (!writeAll(fd, request) || ::shutdown(fd, SHUT_WR) != 0 || !readAll(fd, reply))
    return fail(path + ": " + std::strerror(errno));
  std::string_view rest = reply, status, out, err;
  if (!take(rest, status) || !take(rest, out) || !take(rest, err) || !rest.empty())
    return fail("no answer from the server");
  if (!writeAll(1, out) || !writeAll(2, err)) return 1;
  return std::atoi(std::string(status).c_str());
}
