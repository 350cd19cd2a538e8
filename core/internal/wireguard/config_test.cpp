/*
 * Checks the configuration texts from the outside: each test feeds ipcSet and compares what ipcGet
 * returns. Most of them use a device on an in-memory tunnel and network that is never brought up,
 * so listen ports are stored without opening anything. The last two cover what changes once a
 * device is up and then closed, including the wiping of sessions, which needs two connected
 * devices and a look at internal state.
 */
#include "wireguard/device_fixture.h"

namespace tormel::wireguard {
namespace {

class ConfigTest : public DeviceTest {
 protected:
  // A device that is down, with nothing configured.
  std::unique_ptr<Device> bare(MemoryTun** tunOut = nullptr) {
    auto tun = std::make_unique<MemoryTun>();
    // The device owns the tunnel; the caller only borrows this pointer and must not use it after
    // the device is destroyed.
    if (tunOut) *tunOut = tun.get();
    DeviceOptions opt;
    opt.clock = clock;
    return Device::create(std::move(tun), std::make_unique<MemoryBind>(net, *IpAddr::parse("10.0.0.9")),
                          Logger::errorLevel("test "), opt);
  }
  // Repeats one hex digit 64 times, so key(1) is 32 bytes of 0x11. Such keys are easy to find in
  // the output and need no matching private key.
  static std::string key(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }
};

TEST_F(ConfigTest, FreshDeviceAnswersOnlyItsPort) {
  auto dev = bare();
  // Keys without a value are left out: no private_key and no fwmark line, and port 0 because
  // nothing is bound.
  EXPECT_EQ(*dev->ipcGet(), "listen_port=0\nerrno=0\n\n");
}

TEST_F(ConfigTest, GetListsEverythingInWireguardGoOrder) {
  auto dev = bare();
  SecretKey priv;
  crypto::generatePrivateKey(priv);
  std::string privHex = hexEncode(priv.span());
  // The text the tunnel writes, plus the keys it leaves out.
  std::string text = "private_key=" + privHex +
                     "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\npublic_key=" + key(1) +
                     "\npreshared_key=" + key(2) +
                     "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                     "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\nprotocol_version=1\npublic_key=" + key(3) +
                     "\nendpoint=192.0.2.1:1\nallowed_ip=192.0.2.0/24\n";
  ASSERT_TRUE(dev->ipcSet(text));
  std::string want = "private_key=" + privHex + "\nlisten_port=51820\nfwmark=7\n" +
                     "public_key=" + key(1) + "\npreshared_key=" + key(2) +
                     "\nprotocol_version=1\nendpoint=[fd00::1]:51820\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n" +
                     "public_key=" + key(3) + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=192.0.2.1:1\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                     "allowed_ip=192.0.2.0/24\nerrno=0\n\n";
  // Compares the full text, so order counts as well as content. The second peer shows the
  // defaults: a preshared key never set reads as 64 zeros, and the keepalive as 0.
  EXPECT_EQ(*dev->ipcGet(), want);
}

TEST_F(ConfigTest, RefusedTextChangesNothing) {
  auto dev = bare();
  ASSERT_TRUE(dev->ipcSet("public_key=" + key(1) + "\nallowed_ip=10.0.0.0/8\n"));
  // The snapshot holds a peer with a prefix, so a refused text that removed something would show
  // as well as one that added something.
  std::string before = *dev->ipcGet();
  // This key is not on the device yet. If a section were applied up to its bad line, a new peer
  // would appear in the output.
  std::string peer = "public_key=" + key(4) + "\n";
  std::vector<std::string> bad = {
      "listen_port=1\nfrobnicate=1\n",                  // unknown key, after a good line
      "private_key=" + key(1).substr(2) + "\n",         // short key
      "private_key=" + key(1).substr(1) + "g\n",        // not hex
      "listen_port=65536\n",                            //
      "listen_port=-1\n",                               //
      "fwmark=x\n",                                     //
      "replace_peers=false\n",                          // only "true" means anything
      "endpoint=10.0.0.1:1\n",                          // peer key before any public_key
      peer + "endpoint=example.com:51820\n",            // names are not resolved here
      peer + "endpoint=10.0.0.1\n",                     //
      peer + "allowed_ip=10.0.0.1\n",                   // no prefix length
      peer + "allowed_ip=10.0.0.0/40\n",                //
      peer + "persistent_keepalive_interval=70000\n",   //
      peer + "protocol_version=2\n",                    //
      peer + "replace_allowed_ips=yes\n",               //
      peer + "endpoint=10.0.0.1:1\nupdate_only=true\n", // update_only must follow public_key
      peer + "listen_port=1\n",                         // a device key inside a peer section
      "no equals sign\n",
  };
  for (const auto& text : bad) {
    auto s = dev->ipcSet(text);
    ASSERT_FALSE(s) << text;
    // The value is -EINVAL, which parse attaches to each of its errors.
    EXPECT_EQ(ipcErrno(s.error()), -22) << text;
    // Checked after each text rather than once at the end, so the failure names the line that
    // leaked through.
    EXPECT_EQ(*dev->ipcGet(), before) << text;
  }
  // A blank line ends the text: what follows is not read.
  EXPECT_TRUE(dev->ipcSet("listen_port=5\n\nfrobnicate=1\n"));
}

TEST_F(ConfigTest, PeerSectionsEditAndRemove) {
  auto dev = bare();
  SecretKey priv;
  crypto::generatePrivateKey(priv);
  // Derived from the private key set below, to try adding the device as its own peer.
  std::string ownPub = hexEncode(crypto::publicKeyOf(priv));
  ASSERT_TRUE(dev->ipcSet("private_key=" + hexEncode(priv.span()) + "\npublic_key=" + key(1) +
                          "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npublic_key=" + key(2) +
                          "\nallowed_ip=10.3.0.0/16\n"));
  // update_only does not create; our own key is never a peer; an address moves to its new owner.
  ASSERT_TRUE(dev->ipcSet("public_key=" + key(5) + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\npublic_key=" +
                          ownPub + "\nallowed_ip=10.8.0.0/16\npublic_key=" + key(2) + "\nallowed_ip=10.2.0.0/16\n"));
  std::string got = *dev->ipcGet();
  // The peer was unknown, so update_only dropped it, and the allowed_ip line after it had no peer
  // to act on.
  EXPECT_EQ(got.find(key(5)), std::string::npos);
  EXPECT_EQ(got.find("public_key=" + ownPub), std::string::npos);
  EXPECT_EQ(got.find("10.8.0.0"), std::string::npos);
  EXPECT_NE(got.find("public_key=" + key(2) + "\n"), std::string::npos);
  size_t second = got.find("public_key=" + key(2));
  // Peers are listed in the order they were added, so key(1) comes first. The first match lying
  // after key(2)'s line shows that key(1) no longer holds the prefix.
  EXPECT_GT(got.find("allowed_ip=10.2.0.0/16"), second);
  // replace_allowed_ips, then remove.
  ASSERT_TRUE(dev->ipcSet("public_key=" + key(1) + "\nreplace_allowed_ips=true\nallowed_ip=10.7.0.0/16\n"));
  got = *dev->ipcGet();
  // The old prefix is gone because replace_allowed_ips clears the list before the following
  // allowed_ip line adds to it.
  EXPECT_EQ(got.find("10.1.0.0"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.7.0.0/16"), std::string::npos);
  ASSERT_TRUE(dev->ipcSet("public_key=" + key(1) + "\nremove=true\n"));
  got = *dev->ipcGet();
  EXPECT_EQ(got.find(key(1)), std::string::npos);
  // Removing a peer must take its prefixes along, or the table would still point at it.
  EXPECT_EQ(got.find("10.7.0.0"), std::string::npos);
  ASSERT_TRUE(dev->ipcSet("replace_peers=true\n"));
  EXPECT_EQ(dev->ipcGet()->find("public_key="), std::string::npos);
}

TEST_F(ConfigTest, UpReportsThePortAndCloseIsFinal) {
  MemoryTun* tun = nullptr;
  auto dev = bare(&tun);
  ASSERT_TRUE(dev->up());
  EXPECT_TRUE(dev->up());  // already up
  auto port = parseGet(*dev->ipcGet())["listen_port"];
  // The configured port is still 0, so a different number here can only be the one bound by up().
  EXPECT_NE(port, "0");
  dev->close();
  // A second close must be harmless.
  dev->close();
  // The tunnel can still be read here because the closed device object, which owns it, has not
  // been destroyed.
  EXPECT_TRUE(tun->closed);
  auto got = dev->ipcGet();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrDeviceClosed));
  // Closing is final: both setting and bringing up are refused from here on, as reading was above.
  EXPECT_FALSE(dev->ipcSet("listen_port=1\n"));
  EXPECT_FALSE(dev->up());
}

TEST_F(ConfigTest, ClosingZeroesTheSessions) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  // A delivered packet means that a handshake has finished, so there are sessions and indices for
  // close to wipe. Without it the checks below would pass on an idle device.
  expectDelivered(a, b, "x");
  a.dev->close();
  EXPECT_FALSE(DeviceInspector::hasSessions(*a.dev));
  EXPECT_EQ(DeviceInspector::indices(*a.dev), 0u);
  // The private key has to go as well as the sessions.
  EXPECT_FALSE(DeviceInspector::impl(*a.dev).self.present);
}

}  // namespace
}  // namespace tormel::wireguard
