/*
 * Runs real commands, mostly through sh, to check what ExecRunner returns for output, exit status,
 * input, time limits and commands it refuses. The last test turns to FakeRunner, whose answers
 * come from a function and which keeps the command lines it was given. Timed tests sleep for 30 s,
 * far beyond their limits, so only a kill can end them early.
 */
#include "base/runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fake_runner.h"
#include "base/temp_dir.h"

namespace tormel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// By default there is no input, no time limit and a context that does not end, so each test names
// only what it is about.
RunResult sh(const std::string& script, std::optional<std::string> input = {}, std::chrono::milliseconds timeout = 0ms,
             const Context& ctx = Context::background()) {
  return execRunner().run(ctx, Command{"sh", {"-c", script}, std::move(input), timeout});
}

TEST(ExecRunner, KeepsTheStreamsApartAndReportsExitStatus) {
  auto ok = sh("echo out; echo err >&2; echo more");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.stdOut, "out\nmore\n");
  EXPECT_EQ(ok.stdErr, "err\n");
  EXPECT_EQ(ok.combined(), "out\nmore\nerr\n");
  auto bad = sh("echo nope >&2; exit 3");
  EXPECT_EQ(bad.err.text(), "exit status 3");
  EXPECT_EQ(bad.stdOut, "");
  EXPECT_EQ(bad.stdErr, "nope\n");
  // More than a pipe holds on both streams: each is read while the other fills.
  auto big = sh("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 300000 /dev/zero");
  EXPECT_FALSE(big.err);
  // The 300,000 bytes after the error output arrive only if the 700,000 before them were read: a
  // runner that emptied standard output first would hang.
  EXPECT_EQ(big.stdOut.size(), 1'300'000u);
  EXPECT_EQ(big.stdErr.size(), 700'000u);
}

TEST(ExecRunner, PassesArgumentsUnchangedWithoutShell) {
  // printf repeats its format for each argument, so the bars show where one ends and the next
  // begins.
  auto r = execRunner().run(Context::background(), Command{"printf", {"%s|", "Wi-Fi Maison", "$HOME", "a;b"}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stdOut, "Wi-Fi Maison|$HOME|a;b|");
}

// A NUL byte would cut the name or an argument short in the child: nothing runs.
TEST(ExecRunner, RefusesANulByteInTheCommand) {
  TempDir tmp{"tormel-runner"};
  const std::string made = tmp.file("made");
  // Cut at the NUL, either command would become a plain touch of this same file, so its absence
  // shows that nothing ran.
  struct Case {
    Command cmd;
    std::string err;
  } cases[] = {
      {Command{"touch", {made + "\0.json"s}}, R"(exec: "touch": NUL byte in the command)"},
      {Command{"touch\0 -x"s, {made}}, R"(exec: "touch\x00 -x": NUL byte in the command)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = execRunner().run(Context::background(), c.cmd);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_FALSE(std::filesystem::exists(made));
  }
}

TEST(ExecRunner, FeedsStandardInput) {
  // cat returns only at the end of its input, so "done" also proves that the runner closes it.
  auto r = sh("cat; echo done", std::string("line1\nline2\n"));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stdOut, "line1\nline2\ndone\n");
  // A child that does not read its input does not hurt the runner.
  auto ignore = sh("exit 0", std::string(1 << 20, 'x'));
  EXPECT_FALSE(ignore.err);
}

TEST(ExecRunner, TimeLimitAndCancelKill) {
  auto slow = sh("echo started; sleep 30", {}, 300ms);
  EXPECT_EQ(slow.err.text(), "signal: killed");
  // The text alone reads the same for any SIGKILL; the wrapped reason tells the time limit apart.
  EXPECT_TRUE(slow.err.is(ErrDeadlineExceeded));
  // What was printed before the kill is kept (a loaded machine may not have printed it yet).
  EXPECT_TRUE(slow.stdOut.empty() || slow.stdOut == "started\n") << slow.stdOut;

  auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
  auto cancelled = sh("sleep 30", {}, 0ms, ctx);
  EXPECT_EQ(cancelled.err.text(), "signal: killed");
}

TEST(ExecRunner, MissingProgram) {
  auto r = execRunner().run(Context::background(), Command{"tormel-no-such-tool", {}});
  EXPECT_EQ(r.err.text(), "exec: \"tormel-no-such-tool\": executable file not found in $PATH");
}

TEST(FakeRunner, RecordsAndAnswers) {
  FakeRunner f([](const Command& c) {
    if (c.name == "route") return RunResult{.stdOut = "gateway: 192.0.2.1\n"};
    return RunResult{.err = Error("exit status 1")};
  });
  EXPECT_EQ(f.run(Context::background(), {"route", {"-n", "get", "default"}}).stdOut, "gateway: 192.0.2.1\n");
  EXPECT_TRUE(f.run(Context::background(), {"pfctl", {"-E"}}).err);
  // The failed command is recorded too, in the order of the calls.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"route -n get default", "pfctl -E"}));
}

}  // namespace
}  // namespace tormel
