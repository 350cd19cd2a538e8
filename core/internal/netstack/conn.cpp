#include <algorithm>
#include <optional>

#include "netstack/stack.h"

namespace tormel::netstack {

namespace {

const Error ErrClosed = Error::sentinel("connexion fermée");
const Error ErrWriteShut = Error::sentinel("écriture après fermeture de l'envoi");
const Error ErrBusy = Error::sentinel("opération déjà en cours");

void complete(net::AsyncConn::Done& done, Result<size_t> r) {
  deliver([d = std::move(done), r = std::move(r)] { d(r); });
  done = nullptr;
}

Error connError(err_t e) {
  switch (e) {
    case ERR_RST:
      return Error("connexion réinitialisée par le pair");
    case ERR_ABRT:
      return Error("connexion abandonnée : le pair ne répond plus");
    default:
      return Error(lwipErrorText(e));
  }
}

// lwIP's tcp_recved stops at TCP_WND (64 KiB); ours is what the scale lets the header say, and a
// share of the budget while many connections are open.
tcpwnd_size_t maxWindow(const struct tcp_pcb* pcb, size_t conns) {
  size_t share = std::clamp(kWindowBudget / std::max<size_t>(conns, 1), size_t{0xffff}, kWindow);
  return static_cast<tcpwnd_size_t>(std::min(share, size_t{0xffff} << pcb->rcv_scale));
}

// tcp_recved with our ceiling, which it never moves back from. The peer hears of the wider window with
// our next acknowledgement; one is sent for it alone only when the peer may be running short of room.
void openWindow(struct tcp_pcb* pcb, size_t n, size_t conns) {
  const tcpwnd_size_t most = maxWindow(pcb, conns);
  if (pcb->rcv_wnd < most) pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<size_t>(pcb->rcv_wnd + n, most));
  u32_t heard = TCP_SEQ_GT(pcb->rcv_ann_right_edge, pcb->rcv_nxt) ? pcb->rcv_ann_right_edge - pcb->rcv_nxt : 0;
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD && heard < most / 2) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

}  // namespace

TcpConn::~TcpConn() {
  // Taken even when detached: lwIP's thread may be just leaving a callback about this connection.
  std::optional<CoreLock> lk;
  if (!CoreLock::heldHere()) lk.emplace();
  if (pcb_) closePcb();
  for (auto* p : rx_) pbuf_free(p);
  // Dropped with an operation outstanding: it still ends, once.
  if (rdone_) complete(rdone_, fail(ErrClosed));
  if (wdone_) complete(wdone_, fail(ErrClosed));
}

void TcpConn::attach(struct tcp_pcb* pcb, Dial* dial) {
  pcb_ = pcb;
  dial_ = dial;
  stack_->conns.insert(this);
  tcp_arg(pcb, this);
  tcp_recv(pcb, &TcpConn::onRecv);
  tcp_sent(pcb, &TcpConn::onSent);
  tcp_err(pcb, &TcpConn::onErr);
  // A write held up by a full queue is retried at least every second.
  tcp_poll(pcb, &TcpConn::onPoll, 2);
  // The proxy relays what it gets as it gets it.
  tcp_nagle_disable(pcb);
}

struct tcp_pcb* TcpConn::detach() {
  struct tcp_pcb* pcb = pcb_;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  pcb_ = nullptr;
  stack_->conns.erase(this);
  return pcb;
}

void TcpConn::connected() {
  dial_ = nullptr;
  // The peer took the scale our SYN announced (announceWindowShift); lwIP has set its own.
  if (pcb_->flags & TF_WND_SCALE) pcb_->rcv_scale = kWindowShift;
  if (tcpwnd_size_t most = maxWindow(pcb_, stack_->conns.size()); most > pcb_->rcv_wnd)
    openWindow(pcb_, most - pcb_->rcv_wnd, stack_->conns.size());
}

// Hands the pcb to lwIP for its last steps (sending what is queued, acknowledgements, TIME-WAIT).
// Data received and never read makes it a reset instead, as a kernel does: lwIP tells the two apart
// by a window that is not wide open.
void TcpConn::closePcb() {
  bool unread = !rx_.empty();
  struct tcp_pcb* pcb = detach();
  pcb->rcv_wnd = unread ? 0 : TCP_WND;
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Both directions are over.
void TcpConn::release() { closePcb(); }

void TcpConn::abort(const Error& why) {
  if (pcb_) tcp_abort(detach());
  if (!err_) err_ = why;
  failOutstanding(err_);
}

void TcpConn::failOutstanding(const Error& e) {
  if (rdone_ && rx_.empty()) complete(rdone_, fail(e));
  if (wdone_) complete(wdone_, fail(e));
}

// ------------------------------------------------------------------------------------------ reading

void TcpConn::asyncRead(std::span<std::byte> buf, Done done) {
  CoreLock lk;
  if (rdone_) return complete(done, fail(ErrBusy));
  if (closed_) return complete(done, fail(ErrClosed));
  rbuf_ = buf;
  rdone_ = std::move(done);
  fillRead();
}

std::optional<Result<size_t>> TcpConn::readNow(std::span<std::byte> buf) {
  CoreLock lk;
  if (rdone_) return fail(ErrBusy);
  if (closed_) return fail(ErrClosed);
  return take(buf);
}

bool TcpConn::quiet() {
  CoreLock lk;
  return rx_.empty() && !eof_ && !err_ && pcb_ && !closed_;
}

void TcpConn::fillRead() {
  readable_ = false;
  if (!rdone_) return;
  if (auto r = take(rbuf_)) complete(rdone_, std::move(*r));
}

// What a read of buf gets now; nothing while it has to wait for the peer.
std::optional<Result<size_t>> TcpConn::take(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  if (rx_.empty()) {
    if (eof_) return size_t{0};
    if (err_) return fail(err_);
    if (!pcb_) return fail(ErrClosed);
    return std::nullopt;  // onRecv goes on
  }
  size_t n = 0;
  while (n < buf.size() && !rx_.empty()) {
    struct pbuf* p = rx_.front();
    size_t want = std::min<size_t>(buf.size() - n, p->tot_len - rxOff_);
    pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(want), static_cast<u16_t>(rxOff_));
    n += want;
    rxOff_ += want;
    if (rxOff_ == p->tot_len) {
      pbuf_free(p);
      rx_.pop_front();
      rxOff_ = 0;
    }
  }
  // The window opens only as far as the reader has taken: a slow reader slows the sender down.
  if (pcb_) openWindow(pcb_, n, stack_->conns.size());
  return n;
}

err_t TcpConn::onRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (!p) {
    c->eof_ = true;
    if (c->shutDone_) c->release();
    c->fillRead();
    return ERR_OK;
  }
  c->rx_.push_back(p);
  if (!c->stack_->deferReads()) {
    c->fillRead();
  } else if (!c->readable_) {
    c->readable_ = true;
    c->stack_->readable(c);
  }
  return ERR_OK;
}

// ------------------------------------------------------------------------------------------ writing

void TcpConn::asyncWrite(std::span<const std::byte> buf, Done done) {
  CoreLock lk;
  if (wdone_) return complete(done, fail(ErrBusy));
  if (closed_) return complete(done, fail(ErrClosed));
  if (shutWanted_) return complete(done, fail(ErrWriteShut));
  if (err_) return complete(done, fail(err_));
  if (!pcb_) return complete(done, fail(ErrClosed));
  wbuf_ = buf;
  woff_ = 0;
  wdone_ = std::move(done);
  pumpWrite();
}

void TcpConn::pumpWrite() {
  if (!wdone_ || !pcb_) return;
  bool wrote = false;
  while (woff_ < wbuf_.size()) {
    size_t room = tcp_sndbuf(pcb_);
    size_t n = std::min({wbuf_.size() - woff_, room, size_t{0xffff}});
    if (n == 0) break;
    u8_t flags = TCP_WRITE_FLAG_COPY | (woff_ + n < wbuf_.size() ? TCP_WRITE_FLAG_MORE : 0);
    err_t e = tcp_write(pcb_, wbuf_.data() + woff_, static_cast<u16_t>(n), flags);
    if (e == ERR_MEM) break;  // the send queue is full: onSent or onPoll goes on
    if (e != ERR_OK) {
      complete(wdone_, fail(connError(e)));
      return;
    }
    woff_ += n;
    wrote = true;
  }
  if (wrote) tcp_output(pcb_);
  if (woff_ < wbuf_.size()) return;
  complete(wdone_, wbuf_.size());
  if (shutWanted_ && !shutDone_) doShutdown();
}

err_t TcpConn::onSent(void* arg, struct tcp_pcb*, u16_t) {
  static_cast<TcpConn*>(arg)->pumpWrite();
  return ERR_OK;
}

err_t TcpConn::onPoll(void* arg, struct tcp_pcb*) {
  static_cast<TcpConn*>(arg)->pumpWrite();
  return ERR_OK;
}

// ------------------------------------------------------------------------------------ closing

void TcpConn::shutdownWrite() {
  CoreLock lk;
  if (closed_ || shutWanted_) return;
  shutWanted_ = true;
  if (!wdone_) doShutdown();  // else once the write is all queued
}

void TcpConn::doShutdown() {
  shutDone_ = true;
  if (!pcb_) return;
  tcp_shutdown(pcb_, 0, 1);
  if (eof_) release();
}

void TcpConn::close() {
  CoreLock lk;
  if (closed_) return;
  closed_ = true;
  if (pcb_) closePcb();
  for (auto* p : rx_) pbuf_free(p);
  rx_.clear();
  rxOff_ = 0;
  failOutstanding(ErrClosed);
}

void TcpConn::onErr(void* arg, err_t err) {
  // lwIP has freed the pcb already.
  auto* c = static_cast<TcpConn*>(arg);
  c->pcb_ = nullptr;
  c->stack_->conns.erase(c);
  if (c->dial_) {
    Dial* d = c->dial_;
    c->dial_ = nullptr;
    d->connectFailed(err == ERR_RST ? Error("connexion refusée") : err == ERR_ABRT ? Error("délai de connexion dépassé")
                                                                                    : Error(lwipErrorText(err)));
    return;  // c may be gone
  }
  if (!c->err_) c->err_ = connError(err);
  c->failOutstanding(c->err_);
}

err_t TcpConn::onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (Dial* d = c->dial_) d->connected();
  return ERR_OK;
}

}  // namespace tormel::netstack
