// The device itself: made, brought up with its sockets and threads, and closed; the rest of its work lies in
// the files named in device_impl.h.
#include <algorithm>
#include <iterator>

#include "base/tasks.h"
#include "wireguard/device_impl.h"

namespace tormel::wireguard {

const Error ErrDeviceClosed = Error::sentinel("device closed");

// Returns the number of the IpcError that e carries. An error without one, such as
// ErrDeviceClosed, gives -5, and no error gives 0.
int ipcErrno(const Error& e) {
  if (auto* p = e.find<IpcError>()) return p->errnoValue;
  return e ? -5 : 0;  // EIO
}

namespace {
constexpr auto LogInterval = std::chrono::seconds(10);
}  // namespace

Device::Impl::Impl(std::unique_ptr<TunnelDevice> t, std::unique_ptr<Bind> b, std::shared_ptr<Logger> l,
                   DeviceOptions o)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), opt(std::move(o)) {
  clock = opt.clock ? opt.clock : Clock::system();
  if (!log) log = Logger::errorLevel("");
  mtu = tun->mtu() > 0 ? static_cast<size_t>(tun->mtu()) : 1420;
  // Half the hardware threads, held between 1 and 4: 16 give 4, 6 give 3, and 0, which means the
  // count is unknown, gives 1.
  workers = opt.workers ? opt.workers : std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

std::unique_ptr<Device> Device::create(std::unique_ptr<TunnelDevice> tun, std::unique_ptr<Bind> bind,
                                       std::shared_ptr<Logger> logger, DeviceOptions options) {
  return std::unique_ptr<Device>(
      new Device(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), std::move(options))));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { close(); }
Status Device::ipcSet(std::string_view text) { return impl_->ipcSet(text); }
Result<std::string> Device::ipcGet() { return impl_->ipcGet(); }
Result<Device::Traffic> Device::traffic() { return impl_->traffic(); }
Status Device::up() { return impl_->up(); }
void Device::close() { impl_->close(); }

Status Device::Impl::up() {
  std::vector<std::thread> retired;
  {
    WriteLock lk(*this);
    if (state == State::Closed) return fail(ErrDeviceClosed);
    if (state == State::Up) return ok();
    auto port = openBind(listenPort, retired);
    if (!port) return fail(wrap(port.error(), "opening the UDP sockets"));
    if (fwmark) {
      if (auto s = bind->setMark(fwmark); !s) {
        // The state has not changed yet, so the sockets are closed again and a later up() can
        // start afresh.
        bind->close();
        return fail(wrap(s.error(), "setting the firewall mark"));
      }
    }
    boundPort = *port;
    state = State::Up;
    startReceivers();
    if (!workersStarted) startWorkers();
    for (auto& p : peers) {
      std::lock_guard pl(p->mu);
      if (p->keepaliveInterval) sendKeepalive(*p);
    }
  }
  // Joined only after the write lock is released: a receiver waiting for that lock could otherwise
  // never end.
  for (auto& t : retired) t.join();
  return ok();
}

void Device::Impl::startWorkers() {
  workersStarted = true;
  // Arenas are left uninitialised: pages a quiet device never uses stay out of its memory.
  size_t txRoom = std::max<size_t>(mtu, 1500);
  // Each slot is header, plaintext room rounded up to a multiple of 16, and tag. With an MTU of
  // 1420 the room is 1500, rounded to 1504. Buffers start behind the header, so a packet can be
  // sealed in place.
  size_t txSlot = TransportHeaderSize + ((txRoom + 15) & ~size_t(15)) + TagSize;
  for (size_t i = 0; i < TxBatches; ++i) {
    auto b = std::make_unique<TxBatch>();
    b->arena = std::make_unique_for_overwrite<uint8_t[]>(Batch * txSlot);
    for (size_t j = 0; j < Batch; ++j) b->bufs.emplace_back(b->arena.get() + j * txSlot + TransportHeaderSize, txRoom);
    b->sizes.resize(Batch);
    b->pkts.reserve(Batch);
    b->msgs.reserve(Batch);
    b->groups.reserve(4);
    txFree.push(b.get());
    txBatches.push_back(std::move(b));
  }
  // Datagrams bigger than this are dropped: room for a peer whose MTU is up to 1500.
  size_t rxSlot = std::max<size_t>(mtu, 1500) + 128;
  for (size_t i = 0; i < RxBatches; ++i) {
    auto b = std::make_unique<RxBatch>();
    b->arena = std::make_unique_for_overwrite<uint8_t[]>(Batch * rxSlot);
    b->dgrams.resize(Batch);
    for (size_t j = 0; j < Batch; ++j) b->dgrams[j].buf = {b->arena.get() + j * rxSlot, rxSlot};
    b->writes.reserve(Batch);
    b->runs.reserve(4);
    rxFree.push(b.get());
    rxBatches.push_back(std::move(b));
  }
  for (size_t w = 0; w < workers; ++w) txThreads.push_back(namedThread("wg-send", [this] { sendLoop(); }));
  handshakeThread = namedThread("wg-handshake", [this] { handshakeLoop(); });
  timerThread = namedThread("wg-timers", [this] { timerLoop(); });
}

// Expects the write lock to be held, and hands the old receiver threads over in retired for the
// caller to join once it has let go of the lock.
Result<uint16_t> Device::Impl::openBind(uint16_t port, std::vector<std::thread>& retired) {
  // The receivers of the old sockets see the new generation, or fail on the closed sockets, and end.
  ++bindGeneration;
  bind->close();
  for (auto& turn : rxTurns) turn->close();
  rxTurns.clear();
  std::move(receiverThreads.begin(), receiverThreads.end(), std::back_inserter(retired));
  receiverThreads.clear();
  std::unique_lock gate(receiveGate);
  return bind->open(port);
}

void Device::Impl::startReceivers() {
  uint64_t gen = bindGeneration;
  for (size_t i = 0; i < bind->receivers(); ++i) {
    // One turn per socket, shared by its workers: two sockets and four workers make eight threads.
    // Each thread holds its own copy of the pointer, so the turn outlives the clearing of rxTurns.
    auto turn = std::make_shared<Turn>();
    rxTurns.push_back(turn);
    for (size_t w = 0; w < workers; ++w)
      receiverThreads.push_back(namedThread("wg-receive", [this, i, gen, turn] { receiveLoop(i, gen, *turn); }));
  }
}

// The state changes first, so a second call returns at once. The lock is then released while
// threads are joined, as one of them may still need it, and taken again to drop the peers and
// keys.
void Device::Impl::close() {
  {
    WriteLock lk(*this);
    if (state == State::Closed) return;
    state = State::Closed;
    stopping = true;
  }
  bind->close();
  for (auto& turn : rxTurns) turn->close();
  rxFree.close();
  queueCv.notify_all();
  kickTimer();
  for (auto& t : receiverThreads) t.join();
  receiverThreads.clear();
  if (handshakeThread.joinable()) handshakeThread.join();
  if (timerThread.joinable()) timerThread.join();
  // The tunnel and the send queues close before the join, so that a sender waiting on one of them
  // can end.
  tun->close();
  txTurn.close();
  txFree.close();
  for (auto& t : txThreads) t.join();
  txThreads.clear();
  txOrder.close();
  rxOrder.close();
  WriteLock lk(*this);
  while (!peers.empty()) removePeer(peers.back());
  self.clear();
  {
    std::lock_guard il(indexMu);
    indices.clear();
  }
  std::lock_guard ql(queueMu);
  queue.clear();
}

void Device::Impl::logError(std::string_view kind, std::string_view text) {
  if (stopping) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(logMu);
    // The first error of a kind is logged at once, later ones at most every ten seconds: after one
    // at 0 s, one at 4 s is dropped and one at 11 s is logged. A dropped one leaves the stored
    // time alone, so a steady stream still shows up.
    auto [it, fresh] = logged.try_emplace(std::string(kind), now);
    if (!fresh) {
      if (now - it->second < LogInterval) return;
      it->second = now;
    }
  }
  log->error(text);
}

}  // namespace tormel::wireguard
