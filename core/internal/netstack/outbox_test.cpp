// The queue between lwIP and the device's reader: batches held to their end, order, bounds, the end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netstack/stack.h"
#include "wireguard/device.h"

namespace tormel::netstack {
namespace {

struct pbuf* packet(const std::string& text) {
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(text.size()), PBUF_RAM);
  std::memcpy(p->payload, text.data(), text.size());
  return p;
}

// Hands p to the outbox, which takes a reference of its own.
bool put(Outbox& o, const std::string& text, bool batching) {
  struct pbuf* p = packet(text);
  bool ok = o.put(p, batching);
  pbuf_free(p);
  return ok;
}

// One read of up to 8 packets.
Result<std::vector<std::string>> readOnce(Outbox& o) {
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  auto n = o.read(bufs, sizes);
  if (!n) return fail(n.error());
  std::vector<std::string> out;
  for (size_t i = 0; i < *n; i++) out.emplace_back(reinterpret_cast<const char*>(store[i].data()), sizes[i]);
  return out;
}

TEST(Outbox, ABatchGoesOutWholeAtItsEndAndInOrder) {
  initLwip();
  CoreLock lk;
  Outbox o;
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(put(o, t, true));
  o.flush();
  o.flush();  // nothing held: nothing happens
  auto got = readOnce(o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two", "three"}));
  // Outside a batch a packet is readable at once.
  ASSERT_TRUE(put(o, "four", false));
  got = readOnce(o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"four"}));
}

TEST(Outbox, AFullQueueRefusesAndCloseEndsIt) {
  initLwip();
  CoreLock lk;
  Outbox o;
  size_t taken = 0;
  while (put(o, "x", false)) ASSERT_LT(++taken, 100000u);
  EXPECT_GT(taken, 0u);
  EXPECT_FALSE(put(o, "x", true)) << "a batch past the bound";
  o.close();
  auto got = readOnce(o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(wireguard::ErrDeviceClosed)) << got.error().text();
  // Once closed, what lwIP sends is dropped without a complaint, batched or not.
  EXPECT_TRUE(put(o, "late", false));
  EXPECT_TRUE(put(o, "late", true));
  o.flush();
}

}  // namespace
}  // namespace tormel::netstack
