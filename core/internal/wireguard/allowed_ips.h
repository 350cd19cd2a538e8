#pragma once
// Networks to peers: longest-prefix match for outgoing packets and the source check of incoming ones.
#include <algorithm>
#include <map>
#include <vector>

#include "wireguard/address.h"

namespace tormel::wireguard {

template <class V>
class AllowedIps {
 public:
  // The network now belongs to v (whoever had it before).
  void insert(const Prefix& p, V v) {
    entries_[p] = v;
    rebuild();
  }
  void removeValue(V v) {
    std::erase_if(entries_, [&](const auto& e) { return e.second == v; });
    rebuild();
  }
  void clear() {
    entries_.clear();
    rebuild();
  }
  // The networks of v, in address order.
  std::vector<Prefix> prefixesOf(V v) const {
    std::vector<Prefix> out;
    for (const auto& [p, owner] : entries_)
      if (owner == v) out.push_back(p);
    return out;
  }
  V lookup(const IpAddr& a) const {
    for (uint8_t bits : (a.family == 4 ? lengths4_ : lengths6_)) {
      auto it = entries_.find(Prefix::of(a, bits));
      if (it != entries_.end()) return it->second;
    }
    return V{};
  }

 private:
  void rebuild() {
    lengths4_.clear();
    lengths6_.clear();
    for (const auto& [p, v] : entries_) {
      auto& l = p.addr.family == 4 ? lengths4_ : lengths6_;
      if (std::find(l.begin(), l.end(), p.bits) == l.end()) l.push_back(p.bits);
    }
    std::sort(lengths4_.rbegin(), lengths4_.rend());
    std::sort(lengths6_.rbegin(), lengths6_.rend());
  }
  std::map<Prefix, V> entries_;
  std::vector<uint8_t> lengths4_, lengths6_;
};

}  // namespace tormel::wireguard
