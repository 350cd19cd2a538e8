/*
 * Looks up host names with c-ares, whose sockets are lwIP UDP pcbs bound to the stack's own
 * interface. A lookup makes c-ares open, connect and send through the socket functions below. An
 * arriving datagram is queued on its socket, and c-ares is then told to read it, which may finish
 * the lookup and call its callback. One lwIP timer serves the whole channel and is set again after
 * a lookup starts, a datagram is processed or the timer fires. The channel, the socket table and
 * the timer have no lock of their own, so callers must hold lwIP's core lock.
 */
#include "netstack/resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "netstack/stack.h"

namespace tormel::netstack {

namespace {

// Answers bigger than this come truncated rather than fragmented.
constexpr int kEdnsSize = 1232;
// Datagrams waiting on one socket; more are dropped, so no sender can grow memory without bound.
constexpr size_t kSocketQueue = 64;
// Socket numbers run from 1 to this and wrap.
constexpr int kMaxSockets = 1 << 16;

// Empty because the message that carries it does the work: it ends the thread's wait, and the next
// sleep is computed with the new timer counted.
void wakeLwip(void*) {}

// Destruction and cancellation wrap net::ErrTunnelClosed, so a caller can tell a stack that ended
// from a name that failed; the other cases differ in their text only.
Error lookupError(const std::string& name, int status) {
  std::string why;
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      why = "nom introuvable";
      break;
    case ARES_ETIMEOUT:
      why = "les serveurs DNS du tunnel ne répondent pas";
      break;
    case ARES_ECONNREFUSED:
      why = "serveurs DNS du tunnel injoignables";
      break;
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
      return wrap(net::ErrTunnelClosed, strf("résolution de %q", name));
    default:
      why = ares_strerror(status);
  }
  return Error(strf("résolution de %q : %s", name, why));
}

// len holds the room in out on entry and the size written on return; when the room is too small,
// both stay untouched. lwIP keeps addresses in network order, so they are copied as they are,
// while its ports are in host order and need htons.
bool toSockaddr(const ip_addr_t& a, u16_t port, struct sockaddr* out, ares_socklen_t* len) {
  if (IP_IS_V6_VAL(a)) {
    if (*len < static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    std::memcpy(&s.sin6_addr, ip_2_ip6(&a)->addr, 16);
    std::memcpy(out, &s, sizeof s);
    *len = sizeof s;
  } else {
    if (*len < static_cast<ares_socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = ip_2_ip4(&a)->addr;
    std::memcpy(out, &s, sizeof s);
    *len = sizeof s;
  }
  return true;
}

// The reverse of toSockaddr, used for the servers c-ares connects to and for the addresses in its
// results. On false, addr and port are not set and must not be read.
bool fromSockaddr(const struct sockaddr* sa, ares_socklen_t len, ip_addr_t& addr, u16_t& port) {
  if (sa->sa_family == AF_INET && len >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in s;
    std::memcpy(&s, sa, sizeof s);
    ip_addr_set_ip4_u32_val(addr, s.sin_addr.s_addr);
    port = ntohs(s.sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    uint32_t w[4];
    std::memcpy(w, &s.sin6_addr, 16);
    IP_ADDR6(&addr, w[0], w[1], w[2], w[3]);
    port = ntohs(s.sin6_port);
    return true;
  }
  return false;
}

}  // namespace

// Filled by position, so the order must stay that of c-ares's struct: socket, close, connect,
// receive, send.
const ares_socket_functions Resolver::kFunctions = {
    &Resolver::aSocket, &Resolver::aClose, &Resolver::aConnect, &Resolver::aRecvFrom, &Resolver::aSendv,
};

Result<std::unique_ptr<Resolver>> Resolver::create(Stack& stack, const std::vector<net::IPAddr>& servers,
                                                   const Options& options) {
  // c-ares's library setup is global to the process. Its status is kept, so after a failure later
  // calls fail the same way without trying again.
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return fail(strf("c-ares : %s", ares_strerror(initStatus)));

  std::unique_ptr<Resolver> r(new Resolver(stack));
  if (servers.empty()) return r;  // every lookup fails at once

  // Every setting is given, so c-ares reads neither resolv.conf nor the hosts file: the servers are
  // the tunnel's, names are taken as they are, and lookups go to DNS only.
  ares_options o{};
  // c-ares reads a field only if its bit is set here, so a setting added below needs its bit too.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
             ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_NOROTATE | ARES_OPT_EDNSPSZ;
  // IGNTC makes c-ares take a truncated answer as it is; otherwise it would ask again over TCP,
  // which aSocket refuses.
  o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_IGNTC | ARES_FLAG_EDNS;
  o.timeout = static_cast<int>(options.dnsTimeout.count());
  o.tries = options.dnsTries;
  o.ndots = 1;
  o.servers = nullptr;
  o.nservers = 0;
  o.domains = nullptr;
  o.ndomains = 0;
  char lookups[] = "b";
  o.lookups = lookups;
  o.sortlist = nullptr;
  o.nsort = 0;
  o.ednspsz = kEdnsSize;
  if (int rc = ares_init_options(&r->channel_, &o, mask); rc != ARES_SUCCESS) {
    r->channel_ = nullptr;
    return fail(strf("c-ares : %s", ares_strerror(rc)));
  }
  // Must come before the first query, or c-ares would open kernel sockets. The pointer handed over
  // stays valid when the unique_ptr moves, since the Resolver itself does not.
  ares_set_socket_functions(r->channel_, &kFunctions, r.get());

  // c-ares wants a linked list, built here inside the vector. It is sized up front because growing
  // it would move the nodes and break the links.
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (size_t i = 0; i < servers.size(); i++) {
    auto& n = nodes[i];
    n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    n.udp_port = n.tcp_port = 53;
    if (servers[i].is4()) {
      n.family = AF_INET;
      std::memcpy(&n.addr.addr4, servers[i].bytes().data(), 4);
    } else {
      n.family = AF_INET6;
      std::memcpy(&n.addr.addr6, servers[i].bytes().data(), 16);
    }
  }
  if (int rc = ares_set_servers_ports(r->channel_, nodes.data()); rc != ARES_SUCCESS)
    return fail(strf("c-ares : %s", ares_strerror(rc)));
  return r;
}

// The timer goes first, as it would otherwise fire on a freed object. ares_destroy still calls
// aClose and onResult, so it has to run while the members are alive.
Resolver::~Resolver() {
  sys_untimeout(&Resolver::onTimer, this);
  // Ends every lookup (their callbacks see ARES_EDESTRUCTION) and closes every socket.
  if (channel_) ares_destroy(channel_);
  for (auto& [fd, s] : sockets_) {
    for (auto& d : s->in) pbuf_free(d.p);
    udp_remove(s->pcb);
  }
}

// done may run before this returns, for instance when c-ares can answer or fail at once. It must
// not destroy the resolver, because arm still uses it.
void Resolver::lookup(const std::string& name, bool want4, bool want6, Done done) {
  if (!channel_) {
    done(fail(strf("résolution de %q : le tunnel n'a pas de serveur DNS", name)));
    return;
  }
  ares_addrinfo_hints hints{};
  // Both families give AF_UNSPEC and IPv6 alone gives AF_INET6; anything else, even neither, asks
  // for IPv4.
  hints.ai_family = want4 && want6 ? AF_UNSPEC : want6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Sorting would ask the host's kernel for a route to each address.
  hints.ai_flags = ARES_AI_NOSORT;
  // Owned by c-ares until onResult takes it back, so l must not be touched after the next call.
  auto* l = new Lookup{this, name, std::move(done)};
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Resolver::onResult, l);
  arm();
}

void Resolver::onResult(void* arg, int status, int, struct ares_addrinfo* res) {
  std::unique_ptr<Lookup> l(static_cast<Lookup*>(arg));
  if (status != ARES_SUCCESS) {
    if (res) ares_freeaddrinfo(res);
    l->done(fail(lookupError(l->name, status)));
    return;
  }
  std::vector<ip_addr_t> addrs;
  for (auto* n = res->nodes; n; n = n->ai_next) {
    ip_addr_t a;
    u16_t port;
    // An address that cannot be converted is skipped; if none is left, the lookup ends as a name
    // without data.
    if (n->ai_addr && fromSockaddr(n->ai_addr, n->ai_addrlen, a, port)) addrs.push_back(a);
  }
  ares_freeaddrinfo(res);
  if (addrs.empty()) {
    l->done(fail(lookupError(l->name, ARES_ENODATA)));
    return;
  }
  l->done(std::move(addrs));
}

// Replaces the pending timer with one for the channel's nearest deadline. With no query
// outstanding, ares_timeout returns null and no timer is left.
void Resolver::arm() {
  sys_untimeout(&Resolver::onTimer, this);
  if (!channel_) return;
  timeval tv;
  if (!ares_timeout(channel_, nullptr, &tv)) return;
  // Rounded up so the timer does not fire before the deadline and find nothing expired: 1500 µs
  // gives 1 + 1 = 2 ms.
  auto ms = static_cast<u32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  sys_timeout(ms, &Resolver::onTimer, this);
  // lwIP's thread computed its sleep before this timer existed.
  if (!onLwipThread()) tcpip_try_callback(&wakeLwip, nullptr);
}

void Resolver::onTimer(void* self) {
  auto* r = static_cast<Resolver*>(self);
  // With no socket named, c-ares only handles expired queries: it asks again or ends the lookup.
  ares_process_fd(r->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  r->arm();
}

// ------------------------------------------------------------------------ c-ares's socket functions

ares_socket_t Resolver::aSocket(int domain, int type, int, void* self) {
  auto* r = static_cast<Resolver*>(self);
  const std::optional<ip_addr_t>& local = domain == AF_INET6 ? r->stack_.local6() : r->stack_.local4();
  // The mask removes flags such as SOCK_NONBLOCK that Linux lets callers add to the type: 0x802
  // becomes 2, SOCK_DGRAM.
  if ((type & 0xf) != SOCK_DGRAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  if ((domain != AF_INET && domain != AF_INET6) || !local || r->stack_.closed()) {
    errno = EAFNOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  struct udp_pcb* pcb = udp_new_ip_type(domain == AF_INET6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) {
    errno = ENOMEM;
    return ARES_SOCKET_BAD;
  }
  // Several stacks share lwIP's globals, so without this a query could leave through another
  // stack's interface.
  udp_bind_netif(pcb, r->stack_.netif());
  if (udp_bind(pcb, &*local, 0) != ERR_OK) {
    udp_remove(pcb);
    errno = EADDRINUSE;
    return ARES_SOCKET_BAD;
  }
  // Numbers of our own, never passed to the kernel (c-ares is given every socket function).
  int fd;
  // The number after 65536 is 1, so 0 is never produced by the step, and numbers still in use are
  // passed over.
  do {
    fd = r->nextFd_;
    r->nextFd_ = r->nextFd_ % kMaxSockets + 1;
  } while (r->sockets_.count(fd));
  auto s = std::make_unique<Socket>(Socket{r, fd, pcb, {}});
  // lwIP keeps this raw pointer; it stays good when the Socket's owner moves into the map.
  udp_recv(pcb, &Resolver::onRecv, s.get());
  r->sockets_.emplace(fd, std::move(s));
  return fd;
}

int Resolver::aClose(ares_socket_t fd, void* self) {
  auto* r = static_cast<Resolver*>(self);
  auto it = r->sockets_.find(fd);
  if (it == r->sockets_.end()) {
    errno = EBADF;
    return -1;
  }
  for (auto& d : it->second->in) pbuf_free(d.p);
  // The pcb must go before the Socket it points to is erased.
  udp_remove(it->second->pcb);
  r->sockets_.erase(it);
  return 0;
}

int Resolver::aConnect(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void* self) {
  auto* r = static_cast<Resolver*>(self);
  auto it = r->sockets_.find(fd);
  ip_addr_t a;
  u16_t port;
  if (it == r->sockets_.end() || !fromSockaddr(addr, len, a, port)) {
    errno = EINVAL;
    return -1;
  }
  // Sends nothing: it sets the peer for udp_send and makes lwIP drop datagrams from any other
  // address or port.
  if (udp_connect(it->second->pcb, &a, port) != ERR_OK) {
    errno = ENETUNREACH;
    return -1;
  }
  return 0;
}

ares_ssize_t Resolver::aSendv(ares_socket_t fd, const struct iovec* iov, int count, void* self) {
  auto* r = static_cast<Resolver*>(self);
  auto it = r->sockets_.find(fd);
  if (it == r->sockets_.end()) {
    errno = EBADF;
    return -1;
  }
  size_t total = 0;
  for (int i = 0; i < count; i++) total += iov[i].iov_len;
  // UDP's 16-bit length includes its 8-byte header, leaving 65527 bytes; this also keeps the u16_t
  // casts below from cutting anything off.
  if (total > 0xffff - 8) {
    errno = EMSGSIZE;
    return -1;
  }
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(total), PBUF_RAM);
  if (!p) {
    errno = ENOMEM;
    return -1;
  }
  // The pieces form one datagram: lengths 2 and 30 land at offsets 0 and 2.
  size_t off = 0;
  for (int i = 0; i < count; i++) {
    pbuf_take_at(p, iov[i].iov_base, static_cast<u16_t>(iov[i].iov_len), static_cast<u16_t>(off));
    off += iov[i].iov_len;
  }
  err_t e = udp_send(it->second->pcb, p);
  // udp_send does not take our reference, so it is dropped on success and failure alike.
  pbuf_free(p);
  if (e != ERR_OK) {
    errno = ENETUNREACH;
    return -1;
  }
  return static_cast<ares_ssize_t>(total);
}

ares_ssize_t Resolver::aRecvFrom(ares_socket_t fd, void* buf, size_t len, int, struct sockaddr* from,
                                 ares_socklen_t* fromLen, void* self) {
  auto* r = static_cast<Resolver*>(self);
  auto it = r->sockets_.find(fd);
  if (it == r->sockets_.end()) {
    errno = EBADF;
    return -1;
  }
  auto& in = it->second->in;
  // EAGAIN tells c-ares that nothing more is waiting, not that the socket failed.
  if (in.empty()) {
    errno = EAGAIN;
    return -1;
  }
  Datagram d = in.front();
  in.pop_front();
  // One call takes one datagram; what does not fit in buf is lost, as with recvfrom.
  size_t n = std::min<size_t>(len, d.p->tot_len);
  pbuf_copy_partial(d.p, buf, static_cast<u16_t>(n), 0);
  pbuf_free(d.p);
  if (from && fromLen && !toSockaddr(d.from, d.port, from, fromLen)) *fromLen = 0;
  return static_cast<ares_ssize_t>(n);
}

// lwIP hands over p, so it is either freed here or queued for aRecvFrom or aClose to free.
void Resolver::onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<Socket*>(arg);
  Resolver* r = s->owner;
  int fd = s->fd;
  if (s->in.size() >= kSocketQueue) {
    pbuf_free(p);
    return;
  }
  // The address is copied because lwIP's pointer is good only during this callback.
  s->in.push_back(Datagram{p, *addr, port});
  // c-ares may close this socket while it reads: s is not touched again. lwIP leaves the pcb alone
  // once this callback returns.
  ares_process_fd(r->channel_, fd, ARES_SOCKET_BAD);
  r->arm();
}

}  // namespace tormel::netstack
