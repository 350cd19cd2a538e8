#include <algorithm>

#include "netstack/stack.h"
#include "wireguard/device.h"

namespace tormel::netstack {

namespace {

// Packets lwIP may queue for the device; past this it is told the link is busy (TCP retries).
constexpr size_t kOutQueue = 2048;

}  // namespace

Outbox::~Outbox() {
  for (auto* p : out_) pbuf_free(p);
}

// Keeps a reference instead of a copy: the device's read copies the packet once, into its own buffer.
// TCP leaves a segment alone while it is referenced here (lwIP checks before a retransmission).
bool Outbox::put(struct pbuf* p, bool batching) {
  if (batching) {
    if (held_.size() + queued_.load(std::memory_order_relaxed) >= kOutQueue) return false;
    pbuf_ref(p);
    held_.push_back(p);
    return true;
  }
  std::lock_guard lk(mu_);
  if (closed_) return true;  // dropped: nothing reads any more
  if (out_.size() >= kOutQueue) return false;
  pbuf_ref(p);
  append({&p, 1});
  return true;
}

void Outbox::flush() {
  if (held_.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      for (auto* p : held_) pbuf_free(p);
    } else {
      append(held_);
    }
  }
  held_.clear();
}

// mu_ held. The reader waits only on an empty queue, so only the first packet into one wakes it.
void Outbox::append(std::span<struct pbuf* const> ps) {
  bool wake = out_.empty();
  out_.insert(out_.end(), ps.begin(), ps.end());
  queued_.store(out_.size(), std::memory_order_relaxed);
  if (wake) cv_.notify_one();
}

Result<size_t> Outbox::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  struct pbuf* batch[128];
  const size_t most = std::min({bufs.size(), sizes.size(), std::size(batch)});
  for (;;) {
    size_t n = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
      if (out_.empty()) return fail(wireguard::ErrDeviceClosed);
      while (n < most && !out_.empty()) {
        batch[n++] = out_.front();
        out_.pop_front();
      }
      queued_.store(out_.size(), std::memory_order_relaxed);
    }
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
      struct pbuf* p = batch[i];
      if (p->tot_len <= bufs[k].size()) {
        sizes[k] = pbuf_copy_partial(p, bufs[k].data(), p->tot_len, 0);
        k++;
      }
      pbuf_free(p);
    }
    if (k > 0) return k;
  }
}

void Outbox::close() {
  std::deque<struct pbuf*> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(out_);
    queued_.store(0, std::memory_order_relaxed);
  }
  cv_.notify_all();
  for (auto* p : dropped) pbuf_free(p);
}

}  // namespace tormel::netstack
