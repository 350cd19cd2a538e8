// SOCKS5: the no-authentication method and the CONNECT command, then a relay to the destination.
#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"
#include "proxy/destination.h"
#include "proxy/proxy_detail.h"

namespace tormel::proxy::detail {

namespace {

// The usual text of an IPv6 address; an IPv4-mapped one as its IPv4 address.
std::string ipv6Text(const uint8_t* b) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return strf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, b, text, sizeof text);
  return text;
}

}  // namespace

awaitable<void> Session::socksReply(uint8_t code) {
  const char reply[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
  co_await writeAll(std::string_view(reply, sizeof reply));
}

// Each part is awaited with need(), read from buffered() and then consumed. When need() fails, the
// session ends without a reply.
awaitable<void> Session::socks5() {
  if (bool ok = co_await need(2); !ok) co_return;
  // Through uint8_t first: a plain char of 200 may be negative and would turn into a huge size_t.
  size_t methods = static_cast<uint8_t>(buffered()[1]);
  consume(2);
  if (bool ok = co_await need(methods); !ok) co_return;
  // An empty method list finds nothing either, so it gets the 0xff refusal.
  bool noAuth = buffered().substr(0, methods).find('\0') != std::string_view::npos;
  consume(methods);
  if (!noAuth) {
    co_await writeAll(std::string_view("\x05\xff", 2));
    co_return;
  }
  // The length is given because the second byte is NUL, which would otherwise end the text after
  // one byte.
  if (bool ok = co_await writeAll(std::string_view("\x05\x00", 2)); !ok) co_return;

  if (bool ok = co_await need(4); !ok) co_return;
  auto req = buffered();
  // Copied out before consume() moves the buffer on. req[2] is the reserved byte and is not looked
  // at.
  uint8_t version = req[0], command = req[1], type = req[3];
  consume(4);
  if (version != 5) co_return;
  if (command != 1) {
    co_await socksReply(0x07);
    co_return;
  }
  std::string host;
  if (type == 0x01) {
    if (bool ok = co_await need(4); !ok) co_return;
    auto b = reinterpret_cast<const uint8_t*>(buffered().data());
    host = strf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    consume(4);
  } else if (type == 0x03) {
    if (bool ok = co_await need(1); !ok) co_return;
    size_t len = static_cast<uint8_t>(buffered()[0]);
    consume(1);
    if (bool ok = co_await need(len); !ok) co_return;
    host = buffered().substr(0, len);
    consume(len);
  } else if (type == 0x04) {
    if (bool ok = co_await need(16); !ok) co_return;
    host = ipv6Text(reinterpret_cast<const uint8_t*>(buffered().data()));
    consume(16);
  } else {
    co_await socksReply(0x08);
    co_return;
  }
  if (bool ok = co_await need(2); !ok) co_return;
  auto p = reinterpret_cast<const uint8_t*>(buffered().data());
  // Network byte order: 0x01 0xBB gives 1 * 256 + 187 = 443.
  unsigned port = p[0] << 8 | p[1];
  consume(2);
  clearReadDeadline();

  auto up = co_await dial(joinHostPort(host, std::to_string(port)));
  if (!up) {
    co_await socksReply(up.error().is(errLocalRefused) ? 0x02 : 0x03);
    co_return;
  }
  if (!track(*up)) co_return;
  co_await socksReply(0x00);  // a failed write ends the relay by itself
  co_await pipe(*up);
  dropUpstream();
}

}  // namespace tormel::proxy::detail
