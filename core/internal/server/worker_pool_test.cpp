// The handlers' threads: a job that throws is logged, and the pool goes on with the next.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tormel::server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AJobThatThrowsIsLoggedAndThePoolGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> job;
    std::string logged;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("boom"); }, "http: worker job failed: boom\n"},
      {"anything else", [] { throw 42; }, "http: worker job failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = std::make_shared<WorkerPool>();
    std::atomic<bool> next = false;
    testing::internal::CaptureStderr();
    pool->submit(c.job);
    pool->submit([&] { next = true; });
    pool->stop(60s);  // returns once both jobs have ended
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.ends_with(c.logged)) << log;
    EXPECT_TRUE(next);
  }
}

}  // namespace
}  // namespace tormel::server
