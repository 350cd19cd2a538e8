// Runs our WireGuard device on a TUN interface for end-to-end tests and benchmarks.
//   wgclient --config FILE --uapi SOCKET [--mtu N] [--rekey-after-ms N] [--keepalive-ms N]
// FILE holds a "set" text. Prints "name=<interface>" once the device is up, then answers the
// configuration protocol ("get=1" / "set=1" requests) on the unix socket until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "wireguard/device.h"

using namespace tormel::wireguard;

namespace {

// Handles one connection at a time, one request each, on a thread of its own. It returns when
// accept fails, which main brings about by shutting the listener down.
void serve(int listener, Device& dev) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // A blank line ends a request and may be split between reads, so the whole buffer is searched.
    // If the peer closes first, what arrived is judged as it is.
    while (req.find("\n\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    if (req.starts_with("get=1\n")) {
      auto got = dev.ipcGet();
      answer = got ? *got : "errno=" + std::to_string(ipcErrno(got.error())) + "\n\n";
    } else if (req.starts_with("set=1\n")) {
      // Skips the 6 characters of "set=1\n", leaving the same kind of text as the configuration
      // file holds.
      auto s = dev.ipcSet(std::string_view(req).substr(6));
      answer = "errno=" + std::to_string(s ? 0 : ipcErrno(s.error())) + "\n\n";
    } else {
      answer = "errno=-22\n\n";
    }
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, uapi;
  int mtu = 1420;
  DeviceOptions opt;
  // Options come as name and value, so i moves by two and the bound keeps argv[i + 1] a real
  // argument.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--config") config = v;
    else if (k == "--uapi") uapi = v;
    else if (k == "--mtu") mtu = std::stoi(v);
    else if (k == "--rekey-after-ms") opt.timing.rekeyAfterTime = std::chrono::milliseconds(std::stol(v));
    else if (k == "--keepalive-ms") opt.timing.keepaliveTimeout = std::chrono::milliseconds(std::stol(v));
    else {
      std::cerr << "wgclient: unknown option " << k << "\n";
      return 2;
    }
  }
  if (config.empty() || uapi.empty()) {
    std::cerr << "usage: wgclient --config FILE --uapi SOCKET [--mtu N] [--rekey-after-ms N] [--keepalive-ms N]\n";
    return 2;
  }
  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Must come before any thread starts, since threads inherit the mask. A thread with these
  // signals unblocked could take one and end the process before sigwait sees it and the cleanup
  // runs.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto tun = createTun("utun", mtu);
  if (!tun) {
    std::cerr << "wgclient: " << tun.error().text() << "\n";
    return 1;
  }
  // Read now, because the interface is moved into the device next.
  std::string name = *(*tun)->name();
  auto dev = Device::create(std::move(*tun), standardBind(), Logger::errorLevel("wgclient "), opt);
  if (auto s = dev->ipcSet(text.str()); !s) {
    std::cerr << "wgclient: configuration: " << s.error().text() << "\n";
    return 1;
  }
  if (auto s = dev->up(); !s) {
    std::cerr << "wgclient: " << s.error().text() << "\n";
    return 1;
  }

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, uapi.c_str(), sizeof addr.sun_path - 1);
  ::unlink(uapi.c_str());
  // A socket file left by an earlier run would make bind fail, hence the unlink above.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 8) < 0) {
    std::cerr << "wgclient: " << uapi << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::thread server([&] { serve(listener, *dev); });
  // Printed only once the socket listens, so whoever waits for this line can connect at once; endl
  // flushes it even into a pipe.
  std::cout << "name=" << name << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  ::shutdown(listener, SHUT_RDWR);
  // The thread must be finished before the descriptor is closed, as its number could be reused,
  // and before the device is closed, as serve holds a reference to it.
  server.join();
  ::close(listener);
  ::unlink(uapi.c_str());
  dev->close();
  return 0;
}
