#include "base/tcp_owner_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"

namespace tormel {

namespace linuxtcp {

namespace {

// An address of a diagnostics answer: IPv4 in the first word, IPv6 in all four.
Ip16 endOf(uint8_t family, const uint32_t (&words)[4]) {
  Ip16 out{};
  if (family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], words, 4);
  } else {
    std::memcpy(out.data(), words, 16);
  }
  return out;
}

struct Ends {
  Ip16 local, remote;
  uint16_t localPort, remotePort;
};

std::optional<Ends> endsOf(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto l = ip16(local.address), r = ip16(remote.address);
  if (!l || !r) return std::nullopt;
  return Ends{*l, *r, local.port, remote.port};
}

// All of text as a number.
template <class T>
bool number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The tables write each 32-bit word of an address as the hexadecimal of its value in host order: read
// back the same way, the word's bytes come out as they were. IPv4 is one word, IPv6 four.
std::optional<std::pair<Ip16, uint16_t>> tableEnd(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon), port = field.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Ip16 out{};
  uint8_t* into = hex.size() == 8 ? &out[12] : out.data();
  if (hex.size() == 8) out[10] = out[11] = 0xff;
  for (size_t at = 0; at < hex.size(); at += 8) {
    uint32_t word = 0;
    if (!number(hex.substr(at, 8), word, 16)) return std::nullopt;
    std::memcpy(into + at / 2, &word, 4);
  }
  uint16_t p = 0;
  if (!number(port, p, 16)) return std::nullopt;
  return std::pair{out, p};
}

// A row: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<TcpSocket> findRow(std::string_view table, const Ends& want) {
  size_t lineEnd = table.find('\n');  // the first line names the columns
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 1;
    lineEnd = table.find('\n', start);
    std::string_view line = table.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
    std::string_view fields[10];
    size_t n = 0;
    for (size_t at = 0; n < 10;) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      size_t end = line.find(' ', at);
      fields[n++] = line.substr(at, end - at);  // to the end of the line when no space follows
      at = end;
    }
    if (n < 10) continue;
    auto local = tableEnd(fields[1]), remote = tableEnd(fields[2]);
    if (!local || !remote || local->first != want.local || local->second != want.localPort ||
        remote->first != want.remote || remote->second != want.remotePort)
      continue;
    TcpSocket s;
    if (!number(fields[7], s.uid, 10) || !number(fields[9], s.inode, 10)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TcpSocket> byDiag(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto ends = endsOf(local, remote);
  if (!ends) return std::nullopt;
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  // The kernel answers while it takes the request; the bound only guards against one that does not.
  timeval bound{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } q{};
  q.head.nlmsg_len = sizeof q;
  q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact ends, not a dump
  q.head.nlmsg_seq = 1;
  const bool v4 = isMappedIPv4(ends->local) && isMappedIPv4(ends->remote);
  q.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  q.req.id.idiag_sport = htons(ends->localPort);
  q.req.id.idiag_dport = htons(ends->remotePort);
  std::memcpy(q.req.id.idiag_src, ends->local.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(q.req.id.idiag_dst, ends->remote.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  q.req.id.idiag_cookie[0] = q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof q))
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  ssize_t len;
  do len = ::recv(nl.get(), buf, sizeof buf, 0);
  while (len < 0 && errno == EINTR);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); len > 0 && NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != q.head.nlmsg_seq) continue;
    // An error answer (ENOENT: no such socket, or no TCP part in this kernel) finds nothing.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // With no connection of these ends the kernel answers with a listener on the local one: only the
    // exact pair counts.
    if (endOf(m->idiag_family, m->id.idiag_src) != ends->local || ntohs(m->id.idiag_sport) != ends->localPort ||
        endOf(m->idiag_family, m->id.idiag_dst) != ends->remote || ntohs(m->id.idiag_dport) != ends->remotePort)
      return std::nullopt;
    return TcpSocket{m->idiag_uid, m->idiag_inode};
  }
  return std::nullopt;
}

std::optional<TcpSocket> inProcTables(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto ends = endsOf(local, remote);
  if (!ends) return std::nullopt;
  // A dual-stack socket's IPv4 connection is listed in tcp6, in its IPv4-mapped form.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readFile(table);
    if (!text) continue;
    if (auto s = findRow(*text, *ends)) return s;
  }
  return std::nullopt;
}

}  // namespace linuxtcp

namespace {

// Whether one of this process's descriptors is the socket of this inode: its link in /proc/self/fd
// reads "socket:[inode]". When that cannot be read, the answer is yes: better nobody than this process
// taken for a caller.
bool heldHere(unsigned long inode) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return true;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (const dirent* e = ::readdir(fds)) {
    char link[64];
    ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), link, want.size()) == 0) {
      held = true;
      break;
    }
  }
  ::closedir(fds);
  return held;
}

}  // namespace

std::optional<uid_t> tcpClientOwner(const Context&, const TcpEndpoint& client, const TcpEndpoint& server) {
  auto s = linuxtcp::byDiag(client, server);
  if (!s) s = linuxtcp::inProcTables(client, server);
  // Only a socket a process still holds names its user: once closed, what is left of it is listed with
  // user 0, which must never pass for root.
  if (!s || s->inode == 0) return std::nullopt;
  // A connection this process made to itself (through its own proxy, say) has no caller behind it.
  if (heldHere(s->inode)) return std::nullopt;
  return s->uid;
}

}  // namespace tormel
