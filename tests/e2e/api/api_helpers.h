#pragma once
// Small helpers shared by the local API's black-box tests.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "process.h"

namespace tormel::e2e {

// A JSON answer parsed, or a failed test.
inline json::Value parsed(const HttpReply& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.status << " " << r.body;
  return v ? *v : json::Value();
}

// The text at a path of object keys, or "" when absent.
inline std::string textAt(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* k : path) {
    cur = cur->isObject() ? cur->find(k) : nullptr;
    if (!cur) return "";
  }
  return cur->isString() ? cur->asString() : cur->dump();
}

inline std::string errorBody(const std::string& code) { return json::encode(code).insert(0, "{\"error\":") + "}\n"; }

// A suite's tests share one simulated core, started before the first and ended after the last.
class SharedCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core_ = new MockCore(); }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(core_->token.empty()) << core_->proc->log(); }
  static inline MockCore* core_ = nullptr;
};

// Signs in through the API with the simulated service's code rules.
inline HttpReply signIn(MockCore& core, const std::string& email, const std::string& code = "123456") {
  return core.call("POST", "/login/verify", "{\"email\":" + json::encode(email) + ",\"code\":" + json::encode(code) + "}");
}

}  // namespace tormel::e2e
