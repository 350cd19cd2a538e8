#pragma once
// Inside the device, shared by the files of its jobs (each section below names its file).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/device.h"
#include "wireguard/handoff.h"
#include "wireguard/noise.h"

namespace tormel::wireguard {

inline constexpr TimePoint Never = TimePoint::max();

struct Peer : std::enable_shared_from_this<Peer> {
  PeerKeys keys;  // changed only under the device's exclusive lock
  CookieGenerator cookies;

  std::mutex mu;  // guards everything below
  std::optional<Endpoint> endpoint;
  uint16_t keepaliveInterval = 0;
  Handshake hs;
  std::optional<PreparedInitiation> prepared;  // the next initiation, made while configuring
  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<uint8_t>> staged;
  std::optional<TimePoint> lastInitiationSent;
  int attempts = 0;
  bool sentLastMinuteHandshake = false;
  TimePoint retransmitAt = Never, keepaliveAt = Never, newHandshakeAt = Never, zeroAt = Never, persistentAt = Never;
  WallTime lastHandshake{};

  std::atomic<uint64_t> txBytes{0}, rxBytes{0};
};

struct Device::Impl {
  Impl(std::unique_ptr<TunnelDevice> t, std::unique_ptr<Bind> b, std::shared_ptr<Logger> l, DeviceOptions o);

  // ---- lifetime (device.cpp) ----
  Status up();
  void close();
  void startWorkers();
  void startReceivers();
  // Logs an error, each kind at most once a while.
  void logError(std::string_view kind, std::string_view text);

  // ---- configuration (config.cpp) ----
  Status ipcSet(std::string_view text);
  template <class Ops>
  Status apply(const Ops& ops, std::vector<std::thread>& retired);
  Result<std::string> ipcGet();
  Result<Device::Traffic> traffic();
  void setPrivateKey(const SecretKey& key);
  std::shared_ptr<Peer> addPeer(const PublicKey& pub);
  void removePeer(const std::shared_ptr<Peer>& p);
  std::shared_ptr<Peer> findPeer(const PublicKey& pub) const;

  // ---- the data path; callers hold mu (shared or exclusive) ----
  // Each way (on the receiving side, per socket) a few threads take turns at reading a batch; the thread that
  // read one seals or opens it, and whichever finishes the oldest batch passes it on (sends it, or writes it to
  // the tunnel device), so batches leave in the order they came in. While one thread keeps up it does all the
  // work with no hand-off; a reader that falls behind wakes another to read meanwhile.

  // ---- sending (send.cpp) ----
  struct TxBatch {
    struct Group {
      std::shared_ptr<Peer> peer;
      std::shared_ptr<Keypair> keypair;
      Endpoint to;
      TimePoint now;
      size_t first = 0, count = 0;  // in pkts
      uint64_t counter = 0;         // the first packet's; the rest follow
      size_t sealed = 0;            // how many were sealed (counters past the limit are not)
    };
    // Slot i of the arena is the datagram of packet i: the tunnel device writes the packet after room for the
    // header, and it is sealed where it lies.
    std::unique_ptr<uint8_t[]> arena;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
    std::vector<std::span<uint8_t>> pkts;
    std::vector<Group> groups;
    std::vector<std::span<const uint8_t>> msgs;
  };
  void sendLoop();
  void routeOutgoing(TxBatch& b, size_t n);
  // Stages the packets when no session is usable, else arms the send timers, takes their counters and returns
  // the session and endpoint to seal for.
  std::optional<TxBatch::Group> prepareSend(Peer& p, std::span<const std::span<uint8_t>> pkts, TimePoint now);
  void sealBatch(TxBatch& b);
  void sendBatch(TxBatch& b);
  // The rest expect p.mu held.
  void flushStaged(Peer& p);
  void sendKeepalive(Peer& p);
  // Seals pkts on kp into out from slot `at` on, adding the messages to msgs; needs no lock. Returns the
  // last counter used, or nullopt when none was left.
  std::optional<uint64_t> sealInto(Keypair& kp, std::span<const std::span<const uint8_t>> pkts,
                                   std::vector<std::vector<uint8_t>>& out, size_t at,
                                   std::vector<std::span<const uint8_t>>& msgs);
  void sendSealed(Peer& p, const Endpoint& to, std::span<const std::span<const uint8_t>> msgs);
  // Both at once, for the few packets sent outside the pipeline.
  std::optional<uint64_t> seal(Peer& p, Keypair& kp, const Endpoint& to, std::span<const std::span<const uint8_t>> pkts);
  // Timers after sending: p.mu held.
  void sent(Peer& p, TimePoint now, bool data);
  bool needsRekey(const Keypair& kp, TimePoint now, uint64_t counter) const;
  bool usable(const std::shared_ptr<Keypair>& kp, TimePoint now) const;
  void sendTo(Peer& p, std::span<const std::span<const uint8_t>> msgs);

  // ---- receiving (receive.cpp) ----
  // Consecutive authenticated messages of one session, applied to the peer under one lock.
  struct ReceiveRun {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
    Endpoint from;
    uint64_t bytes = 0;
    bool data = false;
  };
  // The cipher of the session being opened, held for a run of its packets.
  struct Opener {
    std::shared_ptr<Keypair> kp;
    std::optional<crypto::AeadPool::Lease> lease;  // given back before kp lets go
    crypto::Aead& of(const std::shared_ptr<Keypair>& k);
  };
  struct RxBatch {
    std::unique_ptr<uint8_t[]> arena;
    std::vector<Datagram> dgrams;
    size_t count = 0;
    std::vector<std::span<const uint8_t>> writes;
    std::vector<ReceiveRun> runs;
  };
  void receiveLoop(size_t receiver, uint64_t generation, Turn& turn);
  // Hands the handshake messages of a received batch to the handshake thread; false when nothing is left.
  bool sortOutHandshakes(RxBatch& b);
  // A response to a handshake of ours in progress, while no handshake message waits for the handshake thread.
  bool answersOurInitiation(const Datagram& d);
  void openBatch(RxBatch& b);
  void handleTransport(Datagram& d, RxBatch& b, ReceiveRun& run, Opener& opener);
  void writeBatch(RxBatch& b);
  void finishRun(ReceiveRun& run);

  // ---- handshakes (handshake.cpp) ----
  // Sends an initiation to the peer, unless one went out less than a rekey timeout ago (retransmits excepted):
  // p.mu held.
  void initiateHandshake(Peer& p, bool retransmit);
  void handshakeLoop();
  void handleInitiation(std::span<uint8_t> msg, const Endpoint& src, bool underLoad);
  void handleResponse(std::span<uint8_t> msg, const Endpoint& src, bool underLoad);
  void handleCookieReply(std::span<uint8_t> msg);
  // Whether the message carries a valid cookie, asked for under load; one without gets a cookie reply instead.
  bool hasCookie(std::span<uint8_t> msg, const Endpoint& src, TimePoint now);
  std::shared_ptr<Keypair> newKeypair() const;

  // ---- timers (timers.cpp) ----
  void timerLoop();
  TimePoint runTimers(TimePoint now);
  // Sets a timer of a peer's, waking the timer thread when it falls due before what it waits for.
  void arm(TimePoint& slot, TimePoint when) {
    slot = when;
    if (when.time_since_epoch().count() < awaitedTicks.load()) kickTimer();
  }
  void kickTimer();
  // Forgets every session and handshake of the peer: p.mu held.
  void zeroKeys(Peer& p);

  // ---- the index table (index.cpp) ----
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  uint32_t newIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void dropIndex(uint32_t index);
  std::optional<IndexEntry> lookupIndex(uint32_t index);
  // Forgets a session and its index.
  void dropKeypair(std::shared_ptr<Keypair>& kp);

  // The readers of mu step aside while configuration waits for it.
  struct ReadLock {
    explicit ReadLock(Impl& d) : d_(d) {
      while (d.writerWaiting.load(std::memory_order_relaxed)) std::this_thread::yield();
      d.mu.lock_shared();
    }
    ~ReadLock() { d_.mu.unlock_shared(); }
    Impl& d_;
  };
  struct WriteLock {
    explicit WriteLock(Impl& d) : d_(d) {
      d.writerWaiting.fetch_add(1);
      d.mu.lock();
      d.writerWaiting.fetch_sub(1);
    }
    ~WriteLock() { d_.mu.unlock(); }
    Impl& d_;
  };

  std::unique_ptr<TunnelDevice> tun;
  std::unique_ptr<Bind> bind;
  std::shared_ptr<Logger> log;
  DeviceOptions opt;
  std::shared_ptr<Clock> clock;
  size_t mtu = 1420;

  std::shared_mutex mu;
  std::atomic<int> writerWaiting{0};
  enum class State { Down, Up, Closed };
  State state = State::Down;
  std::atomic<bool> stopping{false};
  Identity self;
  CookieChecker checker;
  std::vector<std::shared_ptr<Peer>> peers;
  AllowedIps<Peer*> allowed;
  uint16_t listenPort = 0;
  uint16_t boundPort = 0;
  uint32_t fwmark = 0;

  std::mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> indices;

  struct Inbound {
    std::vector<uint8_t> msg;
    Endpoint src;
  };
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<Inbound> queue;
  TimePoint underLoadUntil{};

  std::mutex timerMu;
  std::condition_variable timerCv;
  bool timerKicked = false;
  std::atomic<int64_t> awaitedTicks{0};
  std::atomic<uint64_t> timerPasses{0};  // lets tests wait until the timers have looked at a new time

  std::mutex logMu;
  std::unordered_map<std::string, TimePoint> logged;

  std::atomic<uint64_t> bindGeneration{0};
  // Held by a receiver from its look at the generation until its receive returns, so that no receiver of an
  // old generation waits on the sockets of a new one.
  std::shared_mutex receiveGate;
  // Opens the sockets on port; the receivers of the sockets it replaces are moved to retired, for the caller
  // to join once it has let go of mu.
  Result<uint16_t> openBind(uint16_t port, std::vector<std::thread>& retired);
  bool workersStarted = false;
  size_t workers = 1;  // threads each way; on the receiving side, per socket
  std::thread handshakeThread, timerThread;
  std::vector<std::thread> txThreads;
  Turn txTurn;
  std::vector<std::shared_ptr<Turn>> rxTurns;  // per socket of the current generation
  std::vector<std::unique_ptr<TxBatch>> txBatches;
  std::vector<std::unique_ptr<RxBatch>> rxBatches;
  static constexpr size_t Batch = 64;  // packets or datagrams one read takes at most
  // A read at least this big means the reader falls behind: another thread takes over reading meanwhile.
  static constexpr size_t Behind = Batch / 2;
  static constexpr size_t TxBatches = 16, RxBatches = 16;
  Handoff<TxBatch*> txFree{TxBatches};
  Handoff<RxBatch*> rxFree{RxBatches};
  Ordered<TxBatch*> txOrder;
  Ordered<RxBatch*> rxOrder;
  std::vector<std::thread> receiverThreads;
};

}  // namespace tormel::wireguard
