#pragma once
// The line protocol shared by the e2e drivers: one command per line on standard input, one answer per
// line on standard output ("ok ..." or "err TEXT").
#include <string>
#include <vector>

#include "base/datadir.h"
#include "base/error.h"
#include "tunnel/tunnel.h"

namespace tormel::e2e {

// The next command's words, blank lines skipped; false at the end of the input.
bool readCommand(std::string& line, std::vector<std::string>& words);

// The data folder named on the command line, created when missing and held open; ends the driver
// when it cannot be.
DataDir dataFolder(const std::string& path);

// A comma-separated list; "-" stands for the empty one.
std::vector<std::string> list(const std::string& s);

std::string oneLine(std::string text);

// okText, or "err TEXT" on one line.
void answer(const Status& s, const std::string& okText = "ok");

// The tunnel settings of "up PRIVATEKEY PEERKEY ENDPOINT ADDRESS DNS,... ALLOWED,... MTU ...", from
// words[1] to words[7] (keys in hex).
Status parseTunnelConfig(const std::vector<std::string>& words, tunnel::Config& cfg);

// "ok RX TX HANDSHAKE_UNIX_NS LATENCY_MS", or the error.
void answerStats(const Result<tunnel::Stats>& st);

}  // namespace tormel::e2e
