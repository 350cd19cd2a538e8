/*
 * Translates between the text that networksetup prints, a JSON snapshot of proxy settings and
 * lists of networksetup commands. snapshot() lists the enabled services, reads five settings of
 * each and returns them as JSON. The caller passes that value back to set(), which needs the
 * service names and bypass lists, and to restore(), which writes the recorded state back; it
 * therefore has to be taken before set() changes anything. Both hand their commands to exec(),
 * which runs them one by one and, at the first failure, repeats the whole batch through one
 * administrator prompt.
 */
#include "sysproxy/darwin.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace tormel::sysproxy {

namespace {

// The snapshot: one record per enabled network service, in the system's order.
struct MacEntry {
  bool enabled = false;
  std::string server;  // for the automatic configuration: its URL
  // Stays 0 when the output has no port or one that is not a number.
  int64_t port = 0;
};

// One service's proxies and bypass list. The name is both the argument given to networksetup and
// the key by which restore() finds the service again.
struct MacService {
  std::string name;
  MacEntry web, secure, socks, autoProxy;
  std::vector<std::string> bypass;  // written as null when empty
};

struct MacSnapshot {
  std::vector<MacService> services;
};

// These keys form the snapshot's JSON. Renaming one would make a snapshot taken earlier decode
// without that value.
constexpr auto wireFields(json::Of<MacEntry>) {
  return std::tuple{json::field("enabled", &MacEntry::enabled), json::field("server", &MacEntry::server),
                    json::field("port", &MacEntry::port)};
}

// autoProxy is written as "auto", which C++ reserves as a keyword and so cannot be the member's
// name.
constexpr auto wireFields(json::Of<MacService>) {
  return std::tuple{json::field("name", &MacService::name),     json::field("web", &MacService::web),
                    json::field("secure", &MacService::secure), json::field("socks", &MacService::socks),
                    json::field("auto", &MacService::autoProxy), json::nullIfEmpty("bypass", &MacService::bypass)};
}

constexpr auto wireFields(json::Of<MacSnapshot>) { return std::tuple{json::field("services", &MacSnapshot::services)}; }

// Destinations that set() keeps off the proxy for each service: loopback, .local names, and the
// link-local and private IPv4 ranges.
const char* const kDefaultBypass[] = {"localhost",  "127.0.0.1",      "::1",        "*.local",
                                      "169.254.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

// Removes trailing carriage returns and spaces, so "USB LAN  " becomes "USB LAN". Leading spaces
// stay, since the result is used as the service's name.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The enabled services of "-listallnetworkservices": without the tool's header line and the starred
// (disabled) services.
std::vector<std::string> parseServices(std::string_view output) {
  std::vector<std::string> out;
  auto lines = split(output, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimRight(lines[i]);
    if (line.empty() || line.starts_with('*')) continue;
    // Tested on the first line alone, so a service whose name begins with these words is kept
    // further down.
    if (i == 0 && line.starts_with("An asterisk")) continue;
    out.emplace_back(line);
  }
  return out;
}

// A decimal integer, 0 when the text is not one.
int64_t atoi64(std::string_view s) {
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80x" stops before the x and gives 0, as does a number too
  // large for 64 bits.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// "Key: value" lines of a reading command; the last line of a key wins.
MacEntry parseEntry(std::string_view output) {
  MacEntry e;
  for (const auto& line : split(output, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = trimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Server" || key == "URL") {
      if (value != "(null)") e.server = value;
    } else if (key == "Port") {
      e.port = atoi64(value);
    } else if (key == "Enabled") {
      // The key is compared as a whole, so a line "Authenticated Proxy Enabled: 0" does not
      // overwrite the proxy's own state.
      e.enabled = equalFoldAscii(value, "yes") || value == "1";
    }
  }
  return e;
}

// One entry per line. The sentence the tool prints when there are none is skipped, so it gives an
// empty list and not a bogus entry.
std::vector<std::string> parseBypass(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& raw : split(output, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.starts_with("There aren't any")) continue;
    out.emplace_back(line);
  }
  return out;
}

// The defaults first, then the service's own entries; no entry twice.
std::vector<std::string> mergeBypass(const std::vector<std::string>& own) {
  std::vector<std::string> out(std::begin(kDefaultBypass), std::end(kDefaultBypass));
  for (const auto& d : own)
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  return out;
}

const char* onOff(bool b) { return b ? "on" : "off"; }

// Gives four commands per service, all three proxies pointing at the same host and port, and a
// fifth where automatic configuration was on. restore() can later turn that back on from the
// snapshot.
std::vector<Args> setCommands(const std::vector<MacService>& services, const std::string& host, int64_t port) {
  std::string p = std::to_string(port);
  std::vector<Args> out;
  for (const auto& s : services) {
    // The last "off" is the tool's switch for an authenticated proxy; each of these also turns the proxy on.
    out.push_back({"-setwebproxy", s.name, host, p, "off"});
    out.push_back({"-setsecurewebproxy", s.name, host, p, "off"});
    out.push_back({"-setsocksfirewallproxy", s.name, host, p, "off"});
    Args bypass{"-setproxybypassdomains", s.name};
    for (auto& d : mergeBypass(s.bypass)) bypass.push_back(std::move(d));
    out.push_back(std::move(bypass));
    if (s.autoProxy.enabled) out.push_back({"-setautoproxystate", s.name, "off"});
  }
  return out;
}

std::vector<Args> restoreCommands(const std::vector<MacService>& services) {
  std::vector<Args> out;
  // Commands for one proxy. Without a recorded server there is no address to put back, so just the
  // state is written. The state must come second because setting the address also turns the proxy
  // on; a disabled proxy with a server would otherwise end up enabled.
  auto proxy = [&](const char* set, const char* state, const std::string& name, const MacEntry& e) {
    if (!e.server.empty()) out.push_back({set, name, e.server, std::to_string(e.port), "off"});
    out.push_back({state, name, onOff(e.enabled)});
  };
  for (const auto& s : services) {
    proxy("-setwebproxy", "-setwebproxystate", s.name, s.web);
    proxy("-setsecurewebproxy", "-setsecurewebproxystate", s.name, s.secure);
    proxy("-setsocksfirewallproxy", "-setsocksfirewallproxystate", s.name, s.socks);
    Args bypass{"-setproxybypassdomains", s.name};
    if (s.bypass.empty())
      bypass.push_back("Empty");  // clears the list
    else
      bypass.insert(bypass.end(), s.bypass.begin(), s.bypass.end());
    out.push_back(std::move(bypass));
    if (!s.autoProxy.server.empty()) out.push_back({"-setautoproxyurl", s.name, s.autoProxy.server});
    // Placed after the URL so that the recorded state has the final say.
    out.push_back({"-setautoproxystate", s.name, onOff(s.autoProxy.enabled)});
  }
  return out;
}

// The argument between single quotes for a POSIX shell.
std::string shellQuote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    // A single quote cannot appear inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: d'été becomes 'd'\''été'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// The text inside an AppleScript string literal.
std::string appleScriptEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Also doubles the backslashes that shellQuote added, so '\'' turns into '\\'' and the shell
    // receives the original again.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

RunResult ExecRunner::run(const Args& args) {
  return runner_->run(Context::background(), Command{kNetworksetup, args, std::nullopt, kCommandLimit});
}

// Two layers of quoting, in this order: each argument for the shell, then the joined line for
// AppleScript. AppleScript decodes its literal before the shell sees the text, so swapping them
// would break names containing quotes.
std::string adminScript(const std::vector<Args>& commands) {
  std::vector<std::string> lines;
  for (const auto& c : commands) {
    std::string line = kNetworksetup;
    for (const auto& a : c) line += " " + shellQuote(a);
    lines.push_back(std::move(line));
  }
  // "&&": the shell reports the batch by its last command, so a failure in the middle must end it.
  return "do shell script \"" + appleScriptEscape(join(lines, " && ")) + "\" with administrator privileges";
}

Status ExecRunner::runAdmin(const std::vector<Args>& commands) {
  auto r = runner_->run(Context::background(),
                        Command{kOsascript, {"-e", adminScript(commands)}, std::nullopt, kPromptLimit});
  // Joins the error with the tool's output, as in "exit status 1 : ...", and keeps the original
  // error as the cause.
  if (r.err) return fail(Error(strf("%w : %s", r.err, trimSpace(r.combined())), r.err));
  return ok();
}

// All or nothing: one failed read abandons the snapshot, so restore() is not given a service with
// settings missing.
Result<json::Value> Darwin::snapshot() {
  auto list = run_->run({"-listallnetworkservices"});
  if (list.err) return fail(wrap(list.err, "liste des services réseau"));
  auto names = parseServices(list.combined());
  if (names.empty()) return fail("aucun service réseau actif");
  MacSnapshot snap;
  for (const auto& name : names) {
    MacService s{.name = name};
    // Pairs each reading option with the field it fills; a null entry marks the bypass list, which
    // has its own parser. The pointers lead into s, so s may be moved away only after the loop.
    struct Read {
      const char* option;
      MacEntry* entry;
    } reads[] = {{"-getwebproxy", &s.web},
                 {"-getsecurewebproxy", &s.secure},
                 {"-getsocksfirewallproxy", &s.socks},
                 {"-getautoproxyurl", &s.autoProxy},
                 {"-getproxybypassdomains", nullptr}};
    for (const auto& read : reads) {
      auto r = run_->run({read.option, name});
      if (r.err) return fail(wrap(r.err, "lecture du proxy de " + goQuote(name)));
      if (read.entry)
        *read.entry = parseEntry(r.combined());
      else
        s.bypass = parseBypass(r.combined());
    }
    snap.services.push_back(std::move(s));
  }
  // Encoding and parsing again turns the typed records into a generic JSON value.
  return json::parse(json::encode(snap));
}

Status Darwin::set(const std::string& host, int64_t port, const json::Value& snapshot) {
  MacSnapshot snap;
  // A snapshot that does not decode is refused before any command runs.
  if (auto st = json::readAny(snapshot, snap); !st) return st;
  return exec(setCommands(snap.services, host, port));
}

Status Darwin::restore(const json::Value& snapshot) {
  MacSnapshot snap;
  if (auto st = json::readAny(snapshot, snap); !st) return st;
  // A service removed since the snapshot is left alone; without a listing every one is restored.
  if (auto list = run_->run({"-listallnetworkservices"}); !list.err) {
    auto names = parseServices(list.combined());
    // Names are compared exactly, so a renamed service counts as removed. So does one disabled
    // since, because parseServices() leaves out starred lines.
    std::erase_if(snap.services, [&](const MacService& s) {
      return std::find(names.begin(), names.end(), s.name) == names.end();
    });
  }
  return exec(restoreCommands(snap.services));
}

Status Darwin::exec(const std::vector<Args>& commands) {
  // Stays empty while the commands succeed; an empty batch therefore counts as success without
  // running anything.
  Error direct;
  for (const auto& c : commands) {
    auto r = run_->run(c);
    if (r.err) {
      // Names the failed option, its error and the tool's output, for use if the prompt fails as
      // well.
      direct = Error(strf("%s : %w (%s)", c.front(), r.err, trimSpace(r.combined())), r.err);
      break;
    }
  }
  if (!direct) return ok();
  // One prompt for the whole batch, from its first command: the direct runs may have changed part of it.
  auto admin = run_->runAdmin(commands);
  if (admin) return ok();
  return fail(Error(strf("%v ; avec autorisation administrateur : %w", direct, admin.error()), admin.error()));
}

std::shared_ptr<Darwin> NewDarwin() { return std::make_shared<Darwin>(std::make_shared<ExecRunner>()); }

}  // namespace tormel::sysproxy
