#pragma once
// The line protocol shared by the e2e drivers: one command per line on standard input, one answer per
// line on standard output ("ok ..." or "err TEXT").
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace tormel::e2e {

// The next command's words, blank lines skipped; false at the end of the input.
bool readCommand(std::string& line, std::vector<std::string>& words);

// A comma-separated list; "-" stands for the empty one.
std::vector<std::string> list(const std::string& s);

// A key in hex.
Status parseKey(const std::string& hex, tunnel::Key& out);

std::string oneLine(std::string text);

// okText, or "err TEXT" on one line.
void answer(const Status& s, const std::string& okText = "ok");

// "ok RX TX HANDSHAKE_UNIX_NS LATENCY_MS", or the error.
void answerStats(const Result<tunnel::Stats>& st);

}  // namespace tormel::e2e
