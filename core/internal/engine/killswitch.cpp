/*
 * Turns kill-switch decisions into calls on the tunnel's kill switch. The public methods take a
 * number from taken_ under mu_; disarming acts within that same hold of the lock, while arming
 * goes through armWith, which looks up the service host unlocked and then compares its number with
 * applied_. lookupHost supplies the addresses, trying a literal before the system resolver. Since
 * mu_ is not recursive, it must be free whenever armWith is entered.
 */
#include "engine/killswitch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "base/log.h"

namespace tormel::engine {

namespace {

std::optional<net::IPAddr> literal(const std::string& host) {
  if (auto ip = net::IPAddr::parse(host)) return *ip;
  // An IPv6 literal with a zone: the address without it.
  auto pct = host.find('%');
  // The colon must come before the percent sign: in "fe80::1%en0" they stand at 4 and 7, so
  // "fe80::1" is parsed. Without a colon, find gives npos, which is never below pct, and the host
  // goes to the resolver.
  if (pct != std::string::npos && host.find(':') < pct) {
    if (auto ip = net::IPAddr::parse(host.substr(0, pct)); ip && ip->is6()) return *ip;
  }
  return std::nullopt;
}

}  // namespace

std::vector<net::IPAddr> addrsFrom(const addrinfo* list) {
  std::vector<net::IPAddr> out;
  char buf[INET6_ADDRSTRLEN];
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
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
    if (auto ip = net::IPAddr::parse(text)) out.push_back(*ip);
  }
  return out;
}

std::vector<net::IPAddr> lookupHost(const std::string& host) {
  if (host.empty()) return {};
  if (auto ip = literal(host)) return {*ip};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  auto out = addrsFrom(res);
  freeaddrinfo(res);
  return out;
}

// followed_ reads p_, not the moved-from p, so p_ must stay declared before it.
KillSwitchPolicy::KillSwitchPolicy(Parts p) : p_(std::move(p)), followed_(p_.settings->current()->killSwitch) {}

void KillSwitchPolicy::arm(const Context& ctx, const std::vector<net::IPAddr>& addrs, const std::string& iface) {
  uint64_t decision;
  {
    std::lock_guard lk(mu_);
    decision = ++taken_;
  }
  armWith(ctx, decision, addrs, iface);
}

void KillSwitchPolicy::armWith(const Context& ctx, uint64_t decision, const std::vector<net::IPAddr>& addrs,
                               const std::string& iface) {
  if (!preference()) return;
  tunnel::Policy p;
  p.allow = hostLookup(p_.serviceHost ? p_.serviceHost() : std::string());
  p.allow.insert(p.allow.end(), addrs.begin(), addrs.end());
  p.interface = iface;
  if (p_.relayBypass) std::tie(p.bypassInterface, p.bypassUser) = p_.relayBypass();
  std::lock_guard lk(mu_);
  // If a rearm took 2 and a disarm then took 3, applied_ is 3 and the rearm stops here.
  if (decision < applied_) return;  // a later decision was carried out meanwhile
  applied_ = decision;
  if (auto st = p_.killSwitch->arm(ctx, std::move(p)); !st) logf("coupure d'urgence indisponible : %v", st.error());
}

// Its number is the highest yet, so no comparison is needed. `then` runs even after a failure and
// under mu_, so it must not call a method that locks it.
Status KillSwitchPolicy::disarm(const Context& ctx, const std::function<void()>& then) {
  std::lock_guard lk(mu_);
  applied_ = ++taken_;
  Status st = p_.killSwitch->disarm(ctx);
  if (!st) logf("coupure d'urgence : levée impossible : %v", st.error());
  if (then) then();
  return st;
}

void KillSwitchPolicy::starting(const Context& ctx, bool guarded, bool wasLive) {
  if (!guarded || wasLive) (void)disarm(ctx);
}

void KillSwitchPolicy::refused(const Context& ctx, bool guarded) {
  if (guarded) arm(ctx, {}, "");
}

void KillSwitchPolicy::applyLocked(const Context& ctx, bool on, std::unique_lock<std::mutex>& lk) {
  followed_ = on;
  const uint64_t decision = ++taken_;
  if (!on) {
    applied_ = decision;
    if (auto st = p_.killSwitch->disarm(ctx); !st) logf("coupure d'urgence : levée impossible : %v", st.error());
    return;
  }
  auto t = p_.target ? p_.target() : std::nullopt;
  if (!t) return;
  // armWith locks mu_ itself, so holding it here would deadlock.
  lk.unlock();
  armWith(ctx, decision, t->allow, t->interface);
}

void KillSwitchPolicy::applySetting(const Context& ctx) {
  std::unique_lock lk(mu_);
  // Reading the preference under mu_ keeps numbers in the order of the values read.
  applyLocked(ctx, preference(), lk);
}

void KillSwitchPolicy::followSetting(const Context& ctx) {
  std::unique_lock lk(mu_);
  const bool on = preference();
  if (on == followed_) return;
  applyLocked(ctx, on, lk);
}

void KillSwitchPolicy::rearm(const Context& ctx) {
  uint64_t decision;
  std::optional<KillSwitchTarget> t;
  {
    std::lock_guard lk(mu_);
    decision = ++taken_;
    if (p_.target) t = p_.target();
  }
  // A disarm landing after this check has a higher number, so armWith still drops this arming.
  if (!t || !armed()) return;
  armWith(ctx, decision, t->allow, t->interface);
}

}  // namespace tormel::engine
