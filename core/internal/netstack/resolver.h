#pragma once
// Host names looked up with c-ares, whose sockets are lwIP UDP pcbs of the stack (its socket-function
// hooks): the queries go to the tunnel's DNS servers through the tunnel, and nothing of the host's
// resolver (resolv.conf, hosts file, search domains) takes part. c-ares picks random query IDs, checks
// the question and the sender of every answer, tries each server in turn with a time-out of its own and
// follows CNAME chains within an answer.
//
// Queries go over UDP only, with EDNS for answers up to 1232 bytes; a truncated answer is used as it
// came (what fits is whole records), since lwIP's TCP would be needed for the retry.
#include <ares.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netstack/lwip.h"
#include "netstack/netstack.h"

namespace tormel::netstack {

class Stack;

class Resolver {
 public:
  using Done = std::function<void(Result<std::vector<ip_addr_t>>)>;

  // Core lock, as for every call below; done runs under it too (possibly inside lookup).
  static Result<std::unique_ptr<Resolver>> create(Stack& stack, const std::vector<net::IPAddr>& servers,
                                                  const Options& options);
  ~Resolver();  // lookups still running end with ErrTunnelClosed

  void lookup(const std::string& name, bool want4, bool want6, Done done);

 private:
  struct Datagram {
    struct pbuf* p;
    ip_addr_t from;
    u16_t port;
  };
  struct Socket {
    Resolver* owner;
    int fd;
    struct udp_pcb* pcb;
    std::deque<Datagram> in;
  };
  struct Lookup {
    Resolver* owner;
    std::string name;
    Done done;
  };

  explicit Resolver(Stack& stack) : stack_(stack) {}
  void arm();

  static ares_socket_t aSocket(int domain, int type, int protocol, void* self);
  static int aClose(ares_socket_t fd, void* self);
  static int aConnect(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void* self);
  static ares_ssize_t aRecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, struct sockaddr* from,
                                ares_socklen_t* fromLen, void* self);
  static ares_ssize_t aSendv(ares_socket_t fd, const struct iovec* iov, int count, void* self);
  static void onRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port);
  static void onTimer(void* self);
  static void onResult(void* arg, int status, int timeouts, struct ares_addrinfo* res);

  Stack& stack_;
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Socket>> sockets_;
  int nextFd_ = 1;
  static const ares_socket_functions kFunctions;
};

}  // namespace tormel::netstack
