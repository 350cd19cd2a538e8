// The index table: which peer, and which session or handshake, a receiver index names.
#include "wireguard/device_impl.h"

namespace tormel::wireguard {

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lk(indexMu);
  for (;;) {
    uint32_t idx;
    randomBytes(reinterpret_cast<uint8_t*>(&idx), sizeof idx);
    // Zero is never handed out, because dropIndex takes 0 to mean that there is no index. A number
    // already in the table is drawn again, so no live entry is overwritten.
    if (idx == 0 || indices.contains(idx)) continue;
    indices.emplace(idx, IndexEntry{p, kp});
    return idx;
  }
}

void Device::Impl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lk(indexMu);
  auto it = indices.find(index);
  // An index dropped in the meantime is not put back.
  if (it != indices.end()) it->second.keypair = kp;
}

void Device::Impl::dropIndex(uint32_t index) {
  if (!index) return;
  std::lock_guard lk(indexMu);
  indices.erase(index);
}

std::optional<Device::Impl::IndexEntry> Device::Impl::lookupIndex(uint32_t index) {
  std::lock_guard lk(indexMu);
  auto it = indices.find(index);
  if (it == indices.end()) return std::nullopt;
  // This is a copy made under the lock, so the caller holds no reference into a table that other
  // threads change.
  return it->second;
}

void Device::Impl::dropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

}  // namespace tormel::wireguard
