#include "base/descriptors.h"

#include <gtest/gtest.h>

namespace tormel {
namespace {

// The shares under the limits a core meets: launchd's soft 256, a hard limit of 4,096, macOS's usual
// 10,240 and Linux's usual 1,048,576.
TEST(DescriptorBudget, SharesAtTheUsualLimits) {
  struct Case {
    size_t descriptors, streams, kept, proxyClients, proxyIdle;
  } cases[] = {
      {256, 16, 16, 14, 4},
      {4096, 976, 976, 960, 32},
      {10240, 2512, 2512, 2048, 32},
      {1048576, 4096, 4096, 2048, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    auto b = DescriptorBudget::of(c.descriptors);
    EXPECT_EQ(b.streams, c.streams);
    EXPECT_EQ(b.kept, c.kept);
    EXPECT_EQ(b.proxyClients, c.proxyClients);
    EXPECT_EQ(b.proxyIdle, c.proxyIdle);
  }
}

// From 256 descriptors up, everything together fits in the limit: the reserve, the untrusted places,
// the API's shares, and the proxy's clients with one upstream connection each and its idle ones.
TEST(DescriptorBudget, EverythingFitsInTheLimit) {
  for (size_t d = 256; d <= 20000; ++d) {
    auto b = DescriptorBudget::of(d);
    size_t all = DescriptorBudget::Own + DescriptorBudget::Untrusted + b.streams + b.kept + 2 * b.proxyClients +
                 b.proxyIdle;
    ASSERT_LE(all, d);
  }
}

}  // namespace
}  // namespace tormel
