// The kill-switch policy: what stays reachable outside the tunnel, and when the kill switch is armed.
//
// Decisions (arm, disarm) are numbered under ksMu_ when they are taken and carried out under it only
// if no later decision has been carried out already: the host lookup runs outside every lock, so an
// arming decided before a disconnect but finishing after it is dropped instead of closing the network
// again.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "base/log.h"
#include "engine/engine.h"

namespace tormel::engine {

namespace {

std::optional<tunnel::IPAddr> literal(const std::string& host) {
  if (auto ip = tunnel::IPAddr::parse(host)) return *ip;
  // An IPv6 literal with a zone: the address without it.
  auto pct = host.find('%');
  if (pct != std::string::npos && host.find(':') < pct) {
    if (auto ip = tunnel::IPAddr::parse(host.substr(0, pct)); ip && ip->is6()) return *ip;
  }
  return std::nullopt;
}

}  // namespace

std::vector<tunnel::IPAddr> lookupHost(const std::string& host) {
  if (host.empty()) return {};
  if (auto ip = literal(host)) return {*ip};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<tunnel::IPAddr> out;
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const char* text = nullptr;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      text = inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr))
        text = inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], buf, sizeof buf);
      else
        text = inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    }
    if (!text) continue;
    if (auto ip = tunnel::IPAddr::parse(text)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

uint64_t Engine::decideKillSwitch() { return ++ksTaken_; }

void Engine::armKillSwitch(const std::vector<tunnel::IPAddr>& addrs, const std::string& iface) {
  uint64_t decision;
  {
    std::lock_guard ks(ksMu_);
    decision = decideKillSwitch();
  }
  armWith(decision, addrs, iface);
}

void Engine::armWith(uint64_t decision, const std::vector<tunnel::IPAddr>& addrs, const std::string& iface) {
  if (!o_.settings->get().killSwitch) return;
  tunnel::Policy p;
  p.Allow = hostIP_(o_.backend->host());
  p.Allow.insert(p.Allow.end(), addrs.begin(), addrs.end());
  p.Interface = iface;
  // The relay's bypass (interface and user) joins the policy with the relay controller.
  std::lock_guard ks(ksMu_);
  if (decision < ksApplied_) return;  // a later decision was carried out meanwhile
  ksApplied_ = decision;
  if (auto st = o_.killSwitch->Arm(std::move(p)); !st) logf("coupure d'urgence indisponible : %v", st.error());
}

void Engine::disarmKillSwitch() {
  std::lock_guard ks(ksMu_);
  ksApplied_ = decideKillSwitch();
  (void)o_.killSwitch->Disarm();
}

std::vector<tunnel::IPAddr> Engine::endpointAddrs() {
  std::lock_guard lk(mu_);
  return endpoint_;
}

void Engine::applyKillSwitchSetting(bool on) {
  uint64_t decision;
  State s;
  {
    std::lock_guard ks(ksMu_);
    decision = decideKillSwitch();
    s = snapshot();
    if (!on) {
      ksApplied_ = decision;
      (void)o_.killSwitch->Disarm();
      return;
    }
  }
  if (s.status == kConnected && s.mode != "proxy") armWith(decision, endpointAddrs(), o_.tunnel->Name());
}

void Engine::rearmKillSwitch() {
  uint64_t decision;
  State s;
  {
    std::lock_guard ks(ksMu_);
    decision = decideKillSwitch();
    s = snapshot();
  }
  if (s.status != kConnected || s.mode == "proxy") return;
  if (!o_.killSwitch->Armed()) return;
  armWith(decision, endpointAddrs(), o_.tunnel->Name());
}

}  // namespace tormel::engine
