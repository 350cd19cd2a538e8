// The "set" and "get" texts of the cross-platform configuration protocol.
#include <cerrno>
#include <charconv>
#include <variant>

#include "base/encoding.h"
#include "wireguard/device_impl.h"

namespace tormel::wireguard {
namespace {

// Attaches -EINVAL to the message, so a caller can tell a malformed text from a port that would
// not open, which apply reports as -EADDRINUSE.
Error invalid(std::string text) { return Error(std::move(text), std::make_shared<IpcError>(-EINVAL)); }

std::optional<SecretKey> parseKey(std::string_view hex) {
  // The copy below relies on this length: 64 hex digits decode to exactly the 32 bytes a SecretKey
  // holds.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = hexDecode(hex);
  if (!bytes) return std::nullopt;
  SecretKey k;
  std::copy(bytes->begin(), bytes->end(), k.data());
  // The decoded vector is a second copy of the key, so it is wiped before its memory is freed.
  secureZero(bytes->data(), bytes->size());
  return k;
}

std::string hexOf(const uint8_t* b, size_t n) { return hexEncode({b, n}); }

template <class T>
std::optional<T> parseUnsigned(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and trailing text leaves p short of the end: read as uint16_t, both "65536"
  // and "12x" are refused. An unsigned from_chars takes no minus sign either.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class Key {
  PrivateKey, ListenPort, Fwmark, ReplacePeers, PublicKey, UpdateOnly, Remove, PresharedKey, Endpoint_,
  Keepalive, ReplaceAllowedIps, AllowedIp, ProtocolVersion
};

// One parsed line. Flags such as remove carry no value, all numbers travel as uint32_t, and
// SecretKey also carries public keys, being 32 bytes as well. apply calls std::get by key, so the
// pairing of key and type made in parse must match there.
struct Op {
  Key key;
  std::variant<std::monostate, SecretKey, uint32_t, Endpoint, Prefix> value;
};

// Reads the whole text before the device is touched, so a syntax error on the last line leaves
// nothing applied. The ops keep the order of the lines, which matters because a peer line refers
// to the latest public_key before it.
Result<std::vector<Op>> parse(std::string_view text) {
  std::vector<Op> ops;
  bool inPeer = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline nl is npos: the line above took all that was left, and text becomes
    // empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the request
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(invalid("line without \"=\""));
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    std::string name(k);
    auto bad = [&] { return fail(invalid("invalid value for " + name)); };
    auto needPeer = [&]() -> Status {
      if (!inPeer) return fail(invalid(name + " before any public_key"));
      return ok();
    };
    auto needTrue = [&]() -> Status {
      if (v != "true") return fail(invalid("invalid value for " + name));
      return ok();
    };
    Op op{};
    // Device keys are accepted only before the first public_key. After it the inPeer test fails
    // and the line falls through to the unknown key error.
    if (!inPeer && k == "private_key") {
      auto key = parseKey(v);
      if (!key) return bad();
      op = {Key::PrivateKey, *key};
    } else if (!inPeer && k == "listen_port") {
      auto n = parseUnsigned<uint16_t>(v);
      if (!n) return bad();
      op = {Key::ListenPort, uint32_t(*n)};
    } else if (!inPeer && k == "fwmark") {
      // An empty value means mark 0, the same as "fwmark=0".
      auto n = v.empty() ? std::optional<uint32_t>(0) : parseUnsigned<uint32_t>(v);
      if (!n) return bad();
      op = {Key::Fwmark, *n};
    } else if (!inPeer && k == "replace_peers") {
      if (auto s = needTrue(); !s) return fail(s.error());
      op = {Key::ReplacePeers, {}};
    } else if (k == "public_key") {
      auto key = parseKey(v);
      if (!key) return bad();
      inPeer = true;
      op = {Key::PublicKey, *key};
    } else if (k == "update_only") {
      if (auto s = needPeer(); !s) return fail(s.error());
      // apply undoes the peer that the public_key line has just created, so no other line of that
      // section may come in between.
      if (ops.empty() || ops.back().key != Key::PublicKey) return fail(invalid("update_only must follow public_key"));
      if (auto s = needTrue(); !s) return fail(s.error());
      op = {Key::UpdateOnly, {}};
    } else if (k == "remove") {
      if (auto s = needPeer(); !s) return fail(s.error());
      if (auto s = needTrue(); !s) return fail(s.error());
      op = {Key::Remove, {}};
    } else if (k == "preshared_key") {
      if (auto s = needPeer(); !s) return fail(s.error());
      auto key = parseKey(v);
      if (!key) return bad();
      op = {Key::PresharedKey, *key};
    } else if (k == "endpoint") {
      if (auto s = needPeer(); !s) return fail(s.error());
      auto e = Endpoint::parse(v);
      if (!e) return bad();
      op = {Key::Endpoint_, *e};
    } else if (k == "persistent_keepalive_interval") {
      if (auto s = needPeer(); !s) return fail(s.error());
      auto n = parseUnsigned<uint16_t>(v);
      if (!n) return bad();
      // Parsed as 16 bits and then widened, so apply can narrow it back without loss.
      op = {Key::Keepalive, uint32_t(*n)};
    } else if (k == "replace_allowed_ips") {
      if (auto s = needPeer(); !s) return fail(s.error());
      if (auto s = needTrue(); !s) return fail(s.error());
      op = {Key::ReplaceAllowedIps, {}};
    } else if (k == "allowed_ip") {
      if (auto s = needPeer(); !s) return fail(s.error());
      auto p = Prefix::parse(v);
      if (!p) return bad();
      op = {Key::AllowedIp, *p};
    } else if (k == "protocol_version") {
      if (auto s = needPeer(); !s) return fail(s.error());
      // Version 1 is the only one accepted. The op has no effect in apply; the line is checked and
      // nothing more.
      if (v != "1") return bad();
      op = {Key::ProtocolVersion, {}};
    } else {
      return fail(invalid("unknown key " + name));
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

std::shared_ptr<Peer> Device::Impl::findPeer(const PublicKey& pub) const {
  for (auto& p : peers)
    if (p->keys.publicKey == pub) return p;
  return nullptr;
}

std::shared_ptr<Peer> Device::Impl::addPeer(const PublicKey& pub) {
  auto p = std::make_shared<Peer>();
  p->keys.publicKey = pub;
  // The static agreement is computed once here rather than at each handshake. Without a private
  // key the flag stays false, and setPrivateKey computes the secret when a key arrives.
  p->keys.staticSharedValid = self.present && self.key.agree(p->keys.staticShared, pub);
  p->cookies.init(pub);
  peers.push_back(p);
  return p;
}

void Device::Impl::removePeer(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard lk(p->mu);
    zeroKeys(*p);
    // With every deadline at Never, no timer is left due for a peer that is going away.
    p->retransmitAt = p->keepaliveAt = p->newHandshakeAt = p->zeroAt = p->persistentAt = Never;
  }
  // The table of allowed prefixes refers to peers by raw pointer, so a peer's entries must leave
  // it before the peer can be freed.
  allowed.removeValue(p.get());
  std::erase(peers, p);
  p->keys.presharedKey.clear();
  p->keys.staticShared.clear();
}

void Device::Impl::setPrivateKey(const SecretKey& key) {
  // Setting the same key again must not cost the peers their sessions, which the loop below would
  // wipe.
  if (self.present && self.privateKey == key) return;
  if (key.isZero()) {
    self.clear();
  } else {
    self.set(key);
    checker.init(self.publicKey);
    // A peer with our own public key would be ourselves.
    if (auto me = findPeer(self.publicKey)) removePeer(me);
  }
  for (auto& p : peers) {
    std::lock_guard lk(p->mu);
    // The sessions and the static secret both depend on our private key, so a change drops the
    // first and computes the second anew. If no key is present, staticSharedValid becomes false
    // and apply prepares no initiation for the peer.
    zeroKeys(*p);
    p->keys.staticSharedValid = self.present && self.key.agree(p->keys.staticShared, p->keys.publicKey);
  }
}

// Parses without the lock, then applies under it. A parse error returns before any device state is
// read or changed.
Status Device::Impl::ipcSet(std::string_view text) {
  auto ops = parse(text);
  if (!ops) return fail(ops.error());
  // The receivers of sockets a new port replaces end once mu is let go (they may wait on stages that need
  // it); they are joined then.
  std::vector<std::thread> retired;
  Status s = apply(*ops, retired);
  for (auto& t : retired) t.join();
  return s;
}

// Runs the ops in two passes under the write lock: the first opens a changed port, the second
// applies the lines in order. Ops is a template parameter because Op is local to this file. Peer
// locks are taken inside the device lock, and that order must hold everywhere.
template <class Ops>
Status Device::Impl::apply(const Ops& ops, std::vector<std::thread>& retired) {
  WriteLock lk(*this);
  if (state == State::Closed) return fail(ErrDeviceClosed);
  // The one step that can fail comes first, so a refused text changes nothing.
  for (const Op& op : ops) {
    if (op.key != Key::ListenPort) continue;
    uint16_t port = static_cast<uint16_t>(std::get<uint32_t>(op.value));
    // While the device is not up there is no socket to replace, and the second pass just stores
    // the port. A port equal to the bound one keeps its sockets and receivers.
    if (state == State::Up && port != boundPort) {
      auto bound = openBind(port, retired);
      if (!bound) {
        // Goes back to the previous port and restarts the receivers, so that a refused port does
        // not leave the device deaf.
        auto back = openBind(boundPort, retired);
        if (back) boundPort = *back;
        startReceivers();
        return fail(Error("listen_port: " + bound.error().text(), std::make_shared<IpcError>(-EADDRINUSE)));
      }
      boundPort = *bound;
      // New sockets do not carry the old mark, so it is set again. A fwmark line in the same text
      // comes later, in the second pass.
      if (fwmark) (void)bind->setMark(fwmark);
      startReceivers();
    }
  }
  std::shared_ptr<Peer> peer;
  bool created = false;
  std::vector<std::shared_ptr<Peer>> kick;
  for (const Op& op : ops) {
    switch (op.key) {
      case Key::PrivateKey:
        setPrivateKey(std::get<SecretKey>(op.value));
        break;
      case Key::ListenPort:
        listenPort = static_cast<uint16_t>(std::get<uint32_t>(op.value));
        break;
      case Key::Fwmark:
        fwmark = std::get<uint32_t>(op.value);
        if (state == State::Up) (void)bind->setMark(fwmark);
        break;
      case Key::ReplacePeers:
        while (!peers.empty()) removePeer(peers.back());
        break;
      case Key::PublicKey: {
        PublicKey pub;
        // The parser stored the public key in a SecretKey; here it is copied into its proper type.
        std::copy_n(std::get<SecretKey>(op.value).data(), 32, pub.begin());
        created = false;
        peer = findPeer(pub);
        // Lines apply in order, so a private_key earlier in the same text already counts in this
        // comparison. With peer null, the rest of the section is skipped.
        if (self.present && pub == self.publicKey) {
          peer = nullptr;  // ourselves: ignored
        } else if (!peer) {
          peer = addPeer(pub);
          created = true;
        }
        break;
      }
      case Key::UpdateOnly:
        // Only a peer made by the line just before is taken back. One that existed already stays
        // selected, and its section goes on to edit it.
        if (peer && created) removePeer(peer);
        if (created) peer = nullptr;
        break;
      default:
        break;
    }
    // Device lines also stop here: parse admits them only before the first public_key, when peer
    // is still null.
    if (!peer || op.key == Key::PublicKey || op.key == Key::UpdateOnly) continue;
    if (op.key == Key::Remove) {
      // removePeer locks the peer itself, so this must happen before the lock below is taken.
      // Later lines of the section then find peer null and do nothing.
      removePeer(peer);
      peer = nullptr;
      continue;
    }
    std::lock_guard pl(peer->mu);
    switch (op.key) {
      case Key::PresharedKey:
        peer->keys.presharedKey = std::get<SecretKey>(op.value);
        break;
      case Key::Endpoint_:
        peer->endpoint = std::get<Endpoint>(op.value);
        break;
      case Key::Keepalive: {
        uint16_t v = static_cast<uint16_t>(std::get<uint32_t>(op.value));
        // Only a change from off to on calls for a keepalive at once: 0 to 25 does, 25 to 30 does
        // not. Sending waits until the whole text is applied, so an endpoint given on a later line
        // is already in place.
        if (v && !peer->keepaliveInterval) kick.push_back(peer);
        peer->keepaliveInterval = v;
        if (!v) peer->persistentAt = Never;
        break;
      }
      case Key::ReplaceAllowedIps:
        allowed.removeValue(peer.get());
        break;
      case Key::AllowedIp:
        allowed.insert(std::get<Prefix>(op.value), peer.get());
        break;
      default:
        break;
    }
  }
  // A first initiation made now spares the first packet its key agreements.
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    if (self.present && p->keys.staticSharedValid && !p->prepared) p->prepared = prepareInitiation(self, p->keys);
  }
  if (state == State::Up) {
    for (auto& p : kick) {
      // A later line may have removed the peer again. The shared_ptr in kick keeps the object
      // alive, but it must not send any more.
      if (std::find(peers.begin(), peers.end(), p) == peers.end()) continue;
      std::lock_guard pl(p->mu);
      sendKeepalive(*p);
    }
  }
  return ok();
}

Result<std::string> Device::Impl::ipcGet() {
  ReadLock lk(*this);
  if (state == State::Closed) return fail(ErrDeviceClosed);
  std::string out;
  if (self.present) out += "private_key=" + hexOf(self.privateKey.data(), 32) + "\n";
  // When up, this is the port really bound, which differs from the configured one if that was 0.
  out += "listen_port=" + std::to_string(state == State::Up ? boundPort : listenPort) + "\n";
  if (fwmark) out += "fwmark=" + std::to_string(fwmark) + "\n";
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    out += "public_key=" + hexOf(p->keys.publicKey.data(), 32) + "\n";
    out += "preshared_key=" + hexOf(p->keys.presharedKey.data(), 32) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->toString() + "\n";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshake.time_since_epoch()).count();
    if (p->lastHandshake == WallTime{}) ns = 0;
    // One count of nanoseconds is split over two lines: 1500000000 gives 1 second and 500000000
    // nanoseconds.
    out += "last_handshake_time_sec=" + std::to_string(ns / 1000000000) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(ns % 1000000000) + "\n";
    out += "tx_bytes=" + std::to_string(p->txBytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(p->rxBytes.load()) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->keepaliveInterval) + "\n";
    // Prefixes live in the device's shared table, not in the peer, so they are looked up by the
    // peer's address.
    for (const auto& a : allowed.prefixesOf(p.get())) out += "allowed_ip=" + a.toString() + "\n";
  }
  // The errno line and the blank line after it end the answer.
  out += "errno=0\n\n";
  return out;
}

// Sums the counters of the current peers and keeps the latest handshake, so the totals drop when a
// peer is removed. With no handshake yet, lastHandshake keeps its default.
Result<Device::Traffic> Device::Impl::traffic() {
  ReadLock lk(*this);
  if (state == State::Closed) return fail(ErrDeviceClosed);
  Device::Traffic t;
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    t.rxBytes += p->rxBytes.load();
    t.txBytes += p->txBytes.load();
    if (p->lastHandshake != WallTime{} && p->lastHandshake > t.lastHandshake)
      t.lastHandshake = std::chrono::time_point_cast<std::chrono::system_clock::duration>(p->lastHandshake);
  }
  return t;
}

}  // namespace tormel::wireguard
