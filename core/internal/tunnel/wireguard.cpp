/*
 * Brings a WireGuard device up over a tunnel interface and takes it down again, and writes and
 * reads the device's key=value texts. up creates the interface, hands it to a Device, feeds it the
 * text from UAPI, starts it and applies the host configuration; the members are filled in only
 * once all of that has worked. down goes the other way, using the stored restore function. mu_
 * orders up, down and name, while stats relies on the lock inside SessionStats.
 */
#include "tunnel/wireguard.h"

#include <string.h>

#include <charconv>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "tunnel/darwin_net.h"
#include "net/dial.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

namespace tormel::tunnel {

namespace {

using namespace std::chrono_literals;

// An unsigned decimal number; anything else counts as 0.
uint64_t decimal(std::string_view v) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars takes no sign or leading space for an unsigned type and stops at the first other
  // character, so "-5", " 7", "0x10" and a number past 64 bits all give 0.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// The text holds the private key: wiped once applied.
struct Wiped {
  std::string text;
  ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

// Ended contexts stop the bring-up between its steps; each step itself is bounded.
Status stopped(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  return ok();
}

int64_t probeFromHost(const std::string& server) {
  return probeLatency([](const Context& ctx, const std::string& address) { return net::dialDirect(ctx, "tcp", address); },
                      server);
}

}  // namespace

WireGuardPlatform systemWireGuardPlatform() {
  return WireGuardPlatform{
      .createTun = wireguard::createTun,
      .newBind = wireguard::standardBind,
      .logSink = {},
      .probe = probeFromHost,
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

WireGuard::WireGuard(std::shared_ptr<NetConfig> net, WireGuardPlatform platform)
    : net_(std::move(net)), platform_(std::move(platform)) {}

WireGuard::~WireGuard() {
  // The engine brings the tunnel down before it lets go; this only stops a device left running.
  if (dev_) dev_->close();
}

Status WireGuard::up(const Context& ctx, Config cfg) {
  std::lock_guard lk(mu_);
  if (dev_) return fail("tunnel déjà ouvert");
  if (auto s = stopped(ctx); !s) return s;

  auto tun = platform_.createTun("utun", cfg.mtu == 0 ? 1420 : cfg.mtu);
  if (!tun) return fail(wrap(tun.error(), "création de l'interface"));
  auto name = (*tun)->name();
  if (!name) {
    (*tun)->close();
    return fail(name.error());
  }

  std::function<void(std::string_view)> sink = platform_.logSink;
  if (!sink) sink = [](std::string_view line) { logLine(line); };
  // The device takes over the interface here: before this line a failure closes *tun itself, after
  // it dev->close() does.
  std::shared_ptr<wireguard::Device> dev =
      wireguard::Device::create(std::move(*tun), platform_.newBind(), wireguard::Logger::errorLevel("tormel ", sink));

  // The returned string is built straight into the member, so no second copy of the key's text
  // exists to be wiped.
  Wiped text{UAPI(cfg)};
  if (auto s = dev->ipcSet(text.text); !s) {
    dev->close();
    return fail(wrap(s.error(), "configuration WireGuard"));
  }
  if (auto s = dev->up(); !s) {
    dev->close();
    return fail(s.error());
  }
  if (auto s = stopped(ctx); !s) {
    dev->close();
    return s;
  }
  // Last of the steps that can return an error, so no failure path in up has to run the restore.
  // The context is checked just before, while the host is still untouched.
  auto restore = net_->apply(ctx, *name, cfg);
  if (!restore) {
    dev->close();
    return fail(wrap(restore.error(), "configuration réseau"));
  }

  stats_.start(dev, cfg.dns, platform_.probe);
  dev_ = std::move(dev);
  name_ = *name;
  restore_ = std::move(*restore);
  return ok();
}

Status WireGuard::down() {
  std::lock_guard lk(mu_);
  if (!dev_) return ok();
  // The figures stop first, so new reads report a closed tunnel rather than an error from a
  // closing device. A failed restore is kept and returned at the end, but the device is closed all
  // the same.
  stats_.stop();
  Status restored = ok();
  if (restore_) restored = restore_();
  // Removes the interface, and with it every route into it.
  dev_->close();
  dev_.reset();
  name_.clear();
  restore_ = nullptr;
  return restored;
}

std::string WireGuard::name() {
  std::lock_guard lk(mu_);
  return name_;
}

// Does not take mu_, so a long up or down does not block it.
Result<tunnel::Stats> WireGuard::stats() { return stats_.read(); }

std::shared_ptr<WireGuard> NewWireGuard(const DataDir& dir) {
  return std::make_shared<WireGuard>(std::make_shared<DarwinNet>(dir));
}

std::string UAPI(const Config& cfg) {
  // Sized once, so the key's text is never left behind in a block the string outgrew; the one
  // temporary holding it is wiped.
  size_t size = 12 + 64 + 20 + 11 + 64 + 10 + cfg.endpoint.size() + 1 + 33 + 25;
  // "allowed_ip=" and the line feed make 12 characters: ::/0 adds 16.
  for (const auto& a : cfg.allowedIPs) size += 12 + a.size();
  std::string out;
  out.reserve(size);
  std::string key = hexEncode(cfg.privateKey);
  out += "private_key=";
  out += key;
  explicit_bzero(key.data(), key.size());
  out += "\nreplace_peers=true\n";
  out += "public_key=" + hexEncode(cfg.peerPublicKey) + "\n";
  out += "endpoint=" + cfg.endpoint + "\n";
  out += "persistent_keepalive_interval=25\n";
  out += "replace_allowed_ips=true\n";
  for (const auto& a : cfg.allowedIPs) out += "allowed_ip=" + a + "\n";
  return out;
}

tunnel::Stats ParseIPC(std::string_view text) {
  tunnel::Stats st;
  uint64_t sec = 0, nsec = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first '=': "rx_bytes=1=2" has the value "1=2", which counts as 0.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "rx_bytes") st.rxBytes += decimal(value);
    else if (key == "tx_bytes") st.txBytes += decimal(value);
    else if (key == "last_handshake_time_sec") sec = decimal(value);
    else if (key == "last_handshake_time_nsec") nsec = decimal(value);
  }
  // Seconds of 2^63 or more turn negative here and so count as no handshake.
  auto s = static_cast<int64_t>(sec);
  if (s > 0) {
    using Clock = std::chrono::system_clock;
    // Past what the clock can hold the value is garbage, not a handshake.
    const int64_t maxSec = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    // Nanoseconds may exceed a second: 100 s and 2500000000 ns carry 2, giving 102 s and 500000000
    // ns.
    uint64_t carry = nsec / 1'000'000'000;
    // Subtracting carry from maxSec, instead of adding it to s, keeps the comparison from
    // overflowing when s is close to 2^63.
    if (carry <= static_cast<uint64_t>(maxSec) && s <= maxSec - static_cast<int64_t>(carry)) {
      st.lastHandshake = Clock::time_point{} +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(s + static_cast<int64_t>(carry)) +
                                                                     std::chrono::nanoseconds(nsec % 1'000'000'000));
    }
  }
  return st;
}

}  // namespace tormel::tunnel
