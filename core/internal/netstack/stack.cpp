/*
 * Runs a userspace TCP/IP stack between a WireGuard device and code that dials connections.
 * Packets the device writes are copied and handed to lwIP under the core lock; packets lwIP sends
 * are queued in out_ until the device reads them. A dial checks its arguments, resolves the name
 * if there is one and then tries the addresses in turn, and its result is delivered outside the
 * lock. The device and the dialling handles share one Stack, and shutting it down ends the dials,
 * the connections and the resolver. lwIP itself is started once per process, before the first
 * Stack touches it.
 */
#include "netstack/stack.h"

#include <sys/random.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/tasks.h"
#include "netstack/resolver.h"
#include "wireguard/device.h"

namespace tormel::netstack {

namespace {

// Set by lwIP's own thread before initLwip() returns, and not changed afterwards, so
// onLwipThread() can read it without a lock.
std::thread::id lwipThread;

// The callbacks gathered while this thread hands a batch of packets in.
thread_local std::vector<std::function<void()>>* gathered = nullptr;

// The device's view of the stack. Closing and destroying both shut the stack down, which is fine
// in either order because shutdown() does its work once.
class StackDevice final : public wireguard::TunnelDevice {
 public:
  explicit StackDevice(std::shared_ptr<Stack> s) : s_(std::move(s)) {}
  ~StackDevice() override { s_->shutdown(); }
  Result<std::string> name() const override { return std::string("netstack"); }
  int mtu() const override { return s_->mtu(); }
  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    return s_->readPackets(bufs, sizes);
  }
  Status write(std::span<const std::span<const uint8_t>> packets) override { return s_->writePackets(packets); }
  void close() override { s_->shutdown(); }

 private:
  std::shared_ptr<Stack> s_;
};

}  // namespace

// Returns only when lwIP's thread is running and lwipThread is set; callers that come during the
// first start wait for it as well. Later calls cost nothing more than the flag.
void initLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    // lwIP draws its first local ports (and more) from rand(): not the same ones at every start.
    unsigned seed = 0;
    if (::getentropy(&seed, sizeof seed) != 0) seed = static_cast<unsigned>(std::time(nullptr));
    std::srand(seed);
    struct Started {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } started;
    tcpip_init(
        [](void* arg) {
          auto* s = static_cast<Started*>(arg);
          lwipThread = std::this_thread::get_id();
          nameThisThread("lwip");
          // Notified under the lock: the waiter's frame holds s and goes once it sees done.
          std::lock_guard lk(s->mu);
          s->done = true;
          s->cv.notify_all();
        },
        &started);
    std::unique_lock lk(started.mu);
    started.cv.wait(lk, [&] { return started.done; });
  });
}

bool onLwipThread() { return std::this_thread::get_id() == lwipThread; }

thread_local bool CoreLock::held_ = false;

void deliver(std::function<void()> fn) {
  if (gathered) gathered->push_back(std::move(fn));
  else post(std::move(fn));
}

// The address bytes are copied as they are, because lwIP also keeps addresses in network order; no
// byte swap is needed on any host.
ip_addr_t toLwip(const net::IPAddr& a) {
  ip_addr_t out;
  if (a.is4()) {
    uint32_t v;
    std::memcpy(&v, a.bytes().data(), 4);
    ip_addr_set_ip4_u32_val(out, v);
  } else {
    uint32_t w[4];
    std::memcpy(w, a.bytes().data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  }
  return out;
}

net::IPAddr fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    uint8_t b[4];
    std::memcpy(b, &ip_2_ip4(&a)->addr, 4);
    return net::IPAddr::from4(b);
  }
  uint8_t b[16];
  std::memcpy(b, ip_2_ip6(&a)->addr, 16);
  return net::IPAddr::from16(b);
}

// Codes without a text of their own are shown by number: ERR_BUF gives "erreur lwIP -2".
std::string lwipErrorText(err_t e) {
  switch (e) {
    case ERR_MEM:
      return "mémoire insuffisante";
    case ERR_RTE:
      return "pas de route";
    case ERR_USE:
      return "adresse déjà utilisée";
    case ERR_VAL:
      return "valeur invalide";
    case ERR_ABRT:
      return "connexion abandonnée";
    case ERR_RST:
      return "connexion réinitialisée";
    case ERR_CLSD:
      return "connexion fermée";
    case ERR_CONN:
      return "pas connecté";
    case ERR_TIMEOUT:
      return "délai dépassé";
    default:
      return strf("erreur lwIP %d", static_cast<int>(e));
  }
}

// ------------------------------------------------------------------------------------------ Stack

Stack::Stack(const std::vector<net::IPAddr>& local, int mtu) : mtu_(mtu) {
  // The first address of each family becomes the local one and further ones are ignored: of two
  // IPv4 addresses and one IPv6 address, the second IPv4 address is not used.
  for (const auto& a : local) {
    if (a.is4() && !local4_) local4_ = toLwip(a);
    if (a.is6() && !local6_) local6_ = toLwip(a);
  }
}

Stack::~Stack() {
  // Normally shut down long before; the last reference may go while the lock is held.
  {
    std::optional<CoreLock> lk;
    if (!CoreLock::heldHere()) lk.emplace();
    resolver_.reset();
    // netif_ is a member, so lwIP must drop it from its list before this memory goes. After a
    // shutdown added_ is false and nothing is removed twice.
    if (added_) netif_remove(&netif_);
  }
}

Status Stack::start(const std::vector<net::IPAddr>& dns, const Options& options) {
  CoreLock lk;
  // Everything that is not ours goes into the tunnel: one interface, every destination on it.
  ip4_addr_t any{};
  struct netif* added = nullptr;
  // The zero mask makes every IPv4 destination match the interface. Passing this stores the Stack
  // in the interface's state, where netifInit and the output functions find it.
  if (local4_) {
    added = netif_add(&netif_, ip_2_ip4(&*local4_), &any, &any, this, &Stack::netifInit, &ip_input);
  } else {
    added = netif_add_noaddr(&netif_, this, &Stack::netifInit, &ip_input);
  }
  if (!added) return fail("interface lwIP refusée");
  added_ = true;
  // The tunnel has no router to ask, so address autoconfiguration and router solicitations are
  // turned off.
  netif_.ip6_autoconfig_enabled = 0;
  netif_.rs_count = 0;
  if (local6_) {
    netif_ip6_addr_set(&netif_, 0, ip_2_ip6(&*local6_));
    // Marked preferred at once, the address can be used without waiting for duplicate address
    // detection.
    netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);

  auto r = Resolver::create(*this, dns, options);
  if (!r) {
    netif_remove(&netif_);
    // Cleared so that the destructor does not remove the interface a second time.
    added_ = false;
    closed_ = true;
    down_ = true;
    return fail(r.error());
  }
  resolver_ = std::move(*r);
  return ok();
}

err_t Stack::netifInit(struct netif* n) {
  auto* s = static_cast<Stack*>(n->state);
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->output = &Stack::output4;
  n->output_ip6 = &Stack::output6;
  // The cast loses nothing, since create() refuses an MTU above 65535.
  n->mtu = static_cast<u16_t>(s->mtu_);
  n->mtu6 = static_cast<u16_t>(s->mtu_);
  n->flags = 0;
  return ERR_OK;
}

err_t Stack::output4(struct netif* n, struct pbuf* p, const ip4_addr_t* dst) {
  // ERR_OK makes lwIP take the packet as sent, so it is dropped without an error.
  if (ip4_addr_ismulticast(dst)) return ERR_OK;  // the tunnel has no multicast
  return static_cast<Stack*>(n->state)->send(p);
}

err_t Stack::output6(struct netif* n, struct pbuf* p, const ip6_addr_t* dst) {
  if (ip6_addr_ismulticast(dst)) return ERR_OK;
  return static_cast<Stack*>(n->state)->send(p);
}

err_t Stack::send(struct pbuf* p) {
  // Has to happen before the packet is queued, because the device's reader may copy it out from
  // then on.
  announceWindowShift(p);
  return out_.put(p, inInput_) ? ERR_OK : ERR_MEM;
}

Result<size_t> Stack::readPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  return out_.read(bufs, sizes);
}

Status Stack::writePackets(std::span<const std::span<const uint8_t>> packets) {
  // A quick way out without the lock. The stack may still close before the lock is taken below,
  // which is why closed_ is looked at again for each packet.
  if (down_) return fail(wireguard::ErrDeviceClosed);
  // Copied into lwIP's buffers before the lock, so the lock is held for the protocol work only.
  std::vector<struct pbuf*> in;
  in.reserve(packets.size());
  for (const auto& pkt : packets) {
    // 20 bytes is the smallest IPv4 header and 0xffff the most a pbuf length can say. Other sizes
    // are skipped without failing the batch, like packets lost on the way.
    if (pkt.size() < 20 || pkt.size() > 0xffff) continue;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (!p) continue;
    std::memcpy(p->payload, pkt.data(), pkt.size());
    in.push_back(p);
  }
  std::vector<std::function<void()>> callbacks;
  gathered = &callbacks;
  {
    CoreLock lk;
    // While this is set, send() has its packets held in the outbox and deferReads() tells
    // connections to wait for the end of the batch.
    inInput_ = true;
    for (auto* p : in) {
      if (closed_) pbuf_free(p);
      else ip_input(p, &netif_);  // takes the packet, also when it drops it
    }
    // No connection can go meanwhile: that needs the lock. What the reads send (window updates)
    // joins the batch.
    for (size_t i = 0; i < readable_.size(); i++) readable_[i]->fillRead();
    readable_.clear();
    inInput_ = false;
    // Still under the core lock, as flush() requires, and after the reads, so that data,
    // acknowledgements and window updates go out with one wake-up.
    out_.flush();
  }
  gathered = nullptr;  // what the callbacks start is not part of this batch
  // Runs without the core lock, so a callback may start a dial. Were gathered still set, a
  // callback that delivers something would grow the vector this loop is walking.
  for (auto& fn : callbacks) fn();
  return ok();
}

void Stack::shutdown() {
  {
    CoreLock lk;
    if (closed_) return;
    closed_ = true;
    down_ = true;
    // Works on a copy, because cancel() ends in finish(), which erases the dial from the member
    // set during the loop.
    auto dials = this->dials;
    for (auto& d : dials) d->cancel(net::ErrTunnelClosed);
    auto live = conns;
    for (auto* c : live) c->abort(net::ErrTunnelClosed);
    // Ends the lookups still running. Their dials were cancelled above, so the lookup callbacks
    // find them finished and do nothing.
    resolver_.reset();
    if (added_) netif_remove(&netif_);
    added_ = false;
  }
  // Makes a waiting readPackets() fail, so the device's reader comes back.
  out_.close();
}

// ------------------------------------------------------------------------------------------ dial

namespace {

void failLater(net::AsyncDialDone done, Error e) {
  post([done = std::move(done), e = std::move(e)] { done(fail(e)); });  // the caller is still in asyncDial
}

// Core lock. Binds pcb to a port of the dynamic range (49152-65535), the ports taken in turn from a
// random start, as lwIP does; lwIP's own pick is not used: when its random start is the range's last
// port (one process in 16384) its first bind fails with ERR_BUF and later ones count up from port 1.
err_t bindEphemeral(struct tcp_pcb* pcb, const ip_addr_t& local) {
  constexpr u32_t kFirst = 0xc000, kCount = 0x10000 - kFirst;
  // Shared by all stacks and guarded by the core lock. If it starts at 16383 the first port tried
  // is 65535, and the next one wraps round to 49152.
  static u32_t next = [] {
    u32_t r = 0;
    if (::getentropy(&r, sizeof r) != 0) r = static_cast<u32_t>(std::rand());
    return r % kCount;
  }();
  for (u32_t tried = 0; tried < kCount; tried++) {
    auto port = static_cast<u16_t>(kFirst + next);
    next = (next + 1) % kCount;
    // Only a port in use is worth another try; success and every other error go straight back to
    // the caller.
    if (err_t e = tcp_bind(pcb, &local, port); e != ERR_USE) return e;
  }
  return ERR_USE;
}

}  // namespace

// Arguments are checked without the lock, and those refusals are posted. After that the Dial
// carries the request, and its finish() delivers the result exactly once, whether from a
// connection, an error, the context or the stack's end.
void Stack::asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                      net::AsyncDialDone done, net::Reach reach) {
  std::string what = "dial " + network + " " + address;
  auto d = std::make_shared<Dial>();
  if (network == "tcp4") d->want6 = false;
  else if (network == "tcp6") d->want4 = false;
  else if (network != "tcp") return failLater(std::move(done), Error(what + " : réseau inconnu"));
  auto hp = net::splitHostPort(address);
  if (!hp) return failLater(std::move(done), wrap(hp.error(), what));
  auto port = parsePort(hp->port, PortUse::Dial);
  if (!port) return failLater(std::move(done), Error(strf("%s : port invalide %q", what, hp->port)));
  if (hp->host.empty()) return failLater(std::move(done), Error(what + " : hôte manquant"));
  if (auto e = ctx.err()) return failLater(std::move(done), wrap(e, what));

  d->stack = shared_from_this();
  d->what = what;
  d->done = std::move(done);
  d->port = *port;
  // The dial owns the registration, so a strong pointer in the callback would keep the two alive
  // through each other.
  std::weak_ptr<Dial> weak = d;
  // Registered before the core lock is taken below, since the callback takes that lock itself.
  Registration reg = ctx.onDone([weak, ctx] {
    auto d = weak.lock();
    if (!d) return;
    CoreLock lk;
    d->cancel(ctx.err());
  });

  CoreLock lk;
  d->reg = std::move(reg);
  // In this case finish() has already delivered the result, but it ran before reg was stored, so
  // the registration is dropped here.
  if (d->finished) {  // the context ended meanwhile
    d->reg.reset();
    return;
  }
  if (closed_) return d->finish(fail(wrap(net::ErrTunnelClosed, what)));
  // A family without a local address is not asked for: "tcp" in an IPv4-only tunnel looks up A
  // records alone, and "tcp6" there leaves nothing and is refused below.
  d->want4 = d->want4 && local4_.has_value();
  d->want6 = d->want6 && local6_.has_value();
  // From here the set keeps the dial alive; the callbacks hold weak pointers.
  dials.insert(d);
  if (auto literal = net::IPAddr::parse(hp->host)) {
    if (reach == net::Reach::RemoteOnly && net::isLocal(*literal)) return d->finish(fail(wrap(net::ErrLocalRefused, what)));
    if ((literal->is4() && !d->want4) || (literal->is6() && !d->want6))
      return d->finish(fail(Error(what + " : pas d'adresse de cette famille dans le tunnel")));
    d->addrs.push_back(toLwip(*literal));
    return d->tryNext();
  }
  if (!d->want4 && !d->want6) return d->finish(fail(Error(what + " : pas d'adresse de cette famille dans le tunnel")));
  resolver_->lookup(hp->host, d->want4, d->want6, [weak, reach](Result<std::vector<ip_addr_t>> r) {
    auto d = weak.lock();
    if (!d || d->finished) return;
    if (!r) return d->finish(fail(wrap(r.error(), d->what)));
    if (reach == net::Reach::RemoteOnly) {
      std::erase_if(*r, [](const ip_addr_t& a) { return net::isLocal(fromLwip(a)); });
      if (r->empty()) return d->finish(fail(wrap(net::ErrLocalRefused, d->what)));
    }
    d->addrs = std::move(*r);
    d->tryNext();
  });
}

// Starts an attempt with the next address and returns while it is pending; connectFailed() calls
// it again. next moves on before the attempt, so no entry is tried twice, and last keeps the
// newest error for the case that none is left.
void Dial::tryNext() {
  while (!finished && next < addrs.size()) {
    const ip_addr_t& to = addrs[next++];
    const auto& local = stack->localFor(to);
    if (!local) {
      last = Error("pas d'adresse de cette famille dans le tunnel");
      continue;
    }
    struct tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&to));
    if (!pcb) {
      last = Error(lwipErrorText(ERR_MEM));
      continue;
    }
    // Several stacks can live in the one lwIP, each taking every destination, so the connection is
    // tied to this stack's interface.
    tcp_bind_netif(pcb, stack->netif());
    if (err_t e = bindEphemeral(pcb, *local); e != ERR_OK) {
      // No TcpConn is attached yet, so the pcb is freed directly; after attach() the failure path
      // goes through conn->abort().
      tcp_abort(pcb);
      last = Error(lwipErrorText(e));
      continue;
    }
    conn = std::make_shared<TcpConn>(stack);
    conn->attach(pcb, this);
    if (err_t e = tcp_connect(pcb, &to, port, &TcpConn::onConnected); e != ERR_OK) {
      conn->abort(Error(lwipErrorText(e)));
      deliver([c = std::move(conn)] {});  // not released under the core lock
      last = Error(lwipErrorText(e));
      continue;
    }
    return;  // connected() or connectFailed() follows
  }
  if (!finished) finish(fail(wrap(last ? last : Error("aucune adresse"), what)));
}

void Dial::connected() {
  if (finished) return;
  conn->connected();
  finish(net::AsyncConnPtr(std::move(conn)));
}

void Dial::connectFailed(const Error& e) {
  if (finished) return;
  deliver([c = std::move(conn)] {});
  last = e;
  tryNext();
}

// During a lookup conn is null and there is nothing to abort; the lookup goes on and its result is
// ignored, because the dial is finished.
void Dial::cancel(const Error& why) {
  if (finished) return;
  if (conn) {
    conn->abort(why);
    deliver([c = std::move(conn)] {});
  }
  finish(fail(wrap(why, what)));
}

void Dial::finish(Result<net::AsyncConnPtr> r) {
  if (finished) return;
  finished = true;
  // The set may hold the last reference, so without self the erase could destroy this object while
  // the function still uses it.
  auto self = shared_from_this();
  stack->dials.erase(self);
  reg.reset();
  deliver([done = std::move(done), r = std::move(r)] { done(r); });
}

// ---------------------------------------------------------------------------------------- create

Net::Net(std::shared_ptr<Stack> stack, net::Reach reach) : stack_(std::move(stack)), reach_(reach) {}
Net::~Net() = default;

// The new handle shares the stack, so it uses the same tunnel, and the handle it was made from
// keeps its own reach.
std::shared_ptr<Net> Net::remoteOnly() const { return std::make_shared<Net>(stack_, net::Reach::RemoteOnly); }

void Net::asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                    net::AsyncDialDone done) {
  stack_->asyncDial(ctx, network, address, std::move(done), reach_);
}

Result<Created> create(const std::vector<net::IPAddr>& local, const std::vector<net::IPAddr>& dns, int mtu,
                       Options options) {
  if (local.empty()) return fail("pile réseau : aucune adresse locale");
  for (const auto& a : local)
    if (!a.valid()) return fail("pile réseau : adresse locale invalide");
  for (const auto& a : dns)
    if (!a.valid()) return fail("pile réseau : adresse de serveur DNS invalide");
  bool has6 = std::any_of(local.begin(), local.end(), [](const net::IPAddr& a) { return a.is6(); });
  // IPv6 demands at least 1280: an MTU of 1200 is accepted with IPv4 addresses alone but refused
  // as soon as one local address is IPv6.
  if (mtu < (has6 ? 1280 : 576) || mtu > 65535) return fail(strf("pile réseau : MTU %d hors limites", mtu));
  initLwip();
  auto stack = std::make_shared<Stack>(local, mtu);
  if (auto s = stack->start(dns, options); !s) return fail(wrap(s.error(), "pile réseau"));
  // Both halves hold the stack, but the device decides its end: once it is closed or destroyed, a
  // Net that is still around gets ErrTunnelClosed for new dials.
  return Created{std::make_unique<StackDevice>(stack), std::make_shared<Net>(stack)};
}

}  // namespace tormel::netstack
