#pragma once
// Devices wired to each other through the in-memory network, on a manual clock.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "wireguard/testnet.h"

namespace tormel::wireguard {

struct Node {
  MemoryTun* tun = nullptr;
  MemoryBind* bind = nullptr;
  std::unique_ptr<Device> dev;
  SecretKey key;
  PublicKey pub{};
  std::string tunnelIp;
  std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> logMu = std::make_shared<std::mutex>();

  Endpoint endpoint() const { return bind->self(); }
  std::string keyHex() const { return hexEncode(key.span()); }
  std::string pubHex() const { return hexEncode(pub); }
  std::map<std::string, std::string> get() { return parseGet(*dev->ipcGet()); }
  size_t logCount() {
    std::lock_guard lk(*logMu);
    return logs->size();
  }
  // Hands a packet to the device as if the system had routed it into the tunnel.
  void send(const std::vector<uint8_t>& pkt) { tun->toDevice.push(pkt); }
  std::optional<std::vector<uint8_t>> received(std::chrono::milliseconds wait = 3000ms) {
    return tun->fromDevice.pop(wait);
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Device*> devices;  // those whose timers advance() waits for

  Node node(std::string underlay, std::string tunnelIp, DeviceOptions opt = {}) {
    Node n;
    auto tun = std::make_unique<MemoryTun>();
    auto bind = std::make_unique<MemoryBind>(net, *IpAddr::parse(underlay));
    n.tun = tun.get();
    n.bind = bind.get();
    n.tunnelIp = std::move(tunnelIp);
    opt.clock = clock;
    auto logs = n.logs;
    auto mu = n.logMu;
    auto logger = Logger::errorLevel("test ", [logs, mu](std::string_view l) {
      std::lock_guard lk(*mu);
      logs->emplace_back(l);
    });
    n.dev = Device::create(std::move(tun), std::move(bind), logger, opt);
    devices.push_back(n.dev.get());
    crypto::generatePrivateKey(n.key);
    n.pub = crypto::publicKeyOf(n.key);
    EXPECT_TRUE(n.dev->ipcSet("private_key=" + n.keyHex() + "\n"));
    EXPECT_TRUE(n.dev->up());
    return n;
  }

  // Makes `b` a peer of `a`, reachable at b's endpoint when `withEndpoint`.
  void peer(Node& a, Node& b, std::string allowed, bool withEndpoint = true, int keepalive = 0) {
    std::string text = "public_key=" + b.pubHex() + "\n";
    if (withEndpoint) text += "endpoint=" + b.endpoint().toString() + "\n";
    if (keepalive) text += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
    text += "allowed_ip=" + allowed + "\n";
    auto s = a.dev->ipcSet(text);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Moves the manual clock in steps; after each, every device's timers have looked at the new time and
  // what they sent has been taken by its receiver.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 1000ms) {
    for (auto done = 0ms; done < total; done += step) {
      std::vector<uint64_t> before;
      for (Device* d : devices) before.push_back(DeviceInspector::timerPasses(*d));
      clock->advance(step);
      for (size_t i = 0; i < devices.size(); ++i)
        ASSERT_TRUE(eventually([&] { return DeviceInspector::timerPasses(*devices[i]) >= before[i] + 2; }))
            << "device " << i << " did not look at the time";
      ASSERT_TRUE(eventually([&] { return net->drained(); })) << "datagrams left untaken";
    }
  }

  std::vector<uint8_t> packet(const Node& from, const Node& to, std::string_view payload) {
    return ipv4Packet(from.tunnelIp, to.tunnelIp, payload);
  }

  // from's packet arrives at `to` unchanged.
  void expectDelivered(Node& from, Node& to, std::string_view payload) {
    auto pkt = packet(from, to, payload);
    from.send(pkt);
    auto got = to.received();
    ASSERT_TRUE(got) << "nothing arrived at " << to.tunnelIp;
    EXPECT_EQ(*got, pkt);
  }
};

}  // namespace tormel::wireguard
