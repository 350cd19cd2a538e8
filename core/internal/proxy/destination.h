#pragma once
// Which destinations the local proxy refuses, and the address texts it builds.
#include <string>
#include <string_view>

namespace tormel::proxy {

// True for a host that names this machine or a local network: empty (once brackets are removed),
// "localhost" or a name under it, or a literal address that is loopback, private, link-local,
// unspecified or multicast (an IPv4-mapped IPv6 address is judged as its IPv4 address). Any other
// name is allowed without being resolved here: the tunnel resolves it, and its dial judges the
// addresses it finds by the same rule.
bool forbidden(std::string_view host);

// "host:port", with an IPv6 host (any host holding ':') in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace tormel::proxy
