// The response head's limit on its own loop, where its end and the head's arrival meet.
#include <gtest/gtest.h>

#include "proxy/proxy_detail.h"

namespace tormel::proxy::detail {
namespace {

using namespace std::chrono_literals;

// Whichever of the limit's end and the head comes first wins; the other does nothing, also when the
// head comes in the turn of the loop that has the timer's handler on its way (cancelling is too late
// then).
TEST(HeadLimit, ItsEndAndTheHeadExcludeEachOther) {
  for (bool headFirst : {true, false}) {
    SCOPED_TRACE(headFirst ? "head first" : "limit first");
    asio::io_context io;
    int expiries = 0;
    HeadLimit limit(io.get_executor(), [&] { ++expiries; });
    limit.start(0ms);
    bool arrived = false;
    // Queued before the loop's first turn, which finds the limit ended and queues its handler behind.
    if (headFirst) asio::post(io, [&] { arrived = limit.arrive(); });
    io.run();
    if (!headFirst) arrived = limit.arrive();
    EXPECT_EQ(arrived, headFirst);
    EXPECT_EQ(limit.expired(), !headFirst);
    EXPECT_EQ(expiries, headFirst ? 0 : 1);
  }
}

}  // namespace
}  // namespace tormel::proxy::detail
