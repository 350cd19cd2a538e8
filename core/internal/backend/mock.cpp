/*
 * Plays the VPN service from memory. Sign-in stores a token and connect stores a session; later
 * polls, signatures and receipts find that session by id and work out their answer from its fields
 * and the injected clock. Public methods that touch changing state take mu_ first, while authed,
 * user and canonical expect the caller to hold it. Devices and sessions draw their numbers from
 * one counter. Keys and addresses come from fixed seeds and country codes, so runs on the same
 * clock give the same answers.
 */
#include "backend/mock.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "anchor/anchor.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "config/config.h"

namespace tormel::backend {

namespace {

using namespace std::chrono_literals;

// The service's site address: the compiled-in default site, whatever the configuration says.
const std::string kSite(config::kServiceURL);

// Fixed seeds and labels of the simulation.
const char* const kGatewaySeed = "tormel-mock-gateway";       // 19 characters
// The country code is appended, so each on-demand gateway has its own key, the same in every run.
const char* const kDemandSeedPrefix = "tormel-mock-demand-";  // 19 characters
// Hashed into the Ed25519 seed that signs receipts and anchor roots; changing it changes the
// registry key and all its signatures.
const char* const kRegistrySeed = "tormel-mock-registry";     // 20 characters
const char* const kPreviousLabel = "previous-head";           // 13 characters
const char* const kFillerLabel = "mock-leaf";                 // 9 characters
const char* const kPlaceholderEmail = "demo@tormelvpn.com";
const char* const kSessionToken = "brisk-lamp";
const char* const kRejectedCode = "480915";

// Gateway measurements: the registered one is registry entry 2.4.1's; the unregistered one is in no entry.
const char* const kRegisteredMeasurement = "89c0e1e05053d50183d84f6a03c3c6cff4c735763f5049a65a4094e0db9d100f";
// Given out when a session carries the bad flag, so a comparison with the versions() entries finds
// no match.
const char* const kUnregisteredMeasurement = "52ee2662dcadffe09b397dce154e73140d501631ec5d77f30ab0ba60cd0f9c38";
const char* const kOldMeasurement = "29cf3265a7d701404a147272450c769b301d1058dbf2d16be220cab5efc17ae7";

// The preset device counts too, so a fresh simulation accepts four registrations.
const int64_t kMaxDevices = 5;
const int64_t kAnchorBlock = 18204;
// Measured from the opening of the session, not from its signature.
const auto kAnchorDelay = 20s;

// The source decides availability, the exit's kind and id, and whether connect may have to
// provision.
struct MockCountry {
  const char* code;
  const char* name;
  const char* city;
  const char* source;
  int64_t latencyMs;
  bool premium;
  std::vector<std::string> modes;
};

// Built once on first use and never changed, so pointers into the table stay valid after
// findCountry returns.
const std::vector<MockCountry>& mockCountries() {
  static const std::vector<MockCountry> table = {
      {"FR", "France", "Paris", "server", 8, false, {}},
      {"GB", "Royaume-Uni", "Londres", "relay", 17, false, {}},
      {"DE", "Allemagne", "Francfort", "server", 12, false, {}},
      {"US", "États-Unis", "New York", "relay", 81, false, {}},
      {"CA", "Canada", "Toronto", "relay", 94, false, {}},
      {"JP", "Japon", "Tokyo", "relay", 212, true, {"proxy"}},
      {"KR", "Corée du Sud", "Séoul", "demand", 236, true, {}},
      {"IN", "Inde", "Mumbai", "demand", 128, true, {}},
      {"BR", "Brésil", "São Paulo", "demand", 194, true, {"vpn"}},
      {"PE", "Pérou", "Lima", "demand", 176, true, {}},
      {"AU", "Australie", "Sydney", "demand", 284, true, {}},
      {"CO", "Colombie", "Bogotá", "relay", 158, true, {}},
      {"CL", "Chili", "Santiago", "demand", 201, true, {}},
  };
  return table;
}

// Codes match exactly, case included: "fr" finds nothing and gives null.
const MockCountry* findCountry(const std::string& code) {
  for (const auto& c : mockCountries())
    if (code == c.code) return &c;
  return nullptr;
}

struct Availability {
  std::string availability;
  bool ready;
};

// IN stands for an on-demand gateway that is already running.
Availability mockAvailability(const MockCountry& c) {
  // The string_view makes this compare text; two const char pointers would compare addresses.
  if (std::string_view(c.source) == "demand") {
    if (std::string_view(c.code) == "IN") return {"running", true};
    return {"cold", false};
  }
  return {c.source, true};
}

// Builds the address from the first four digest bytes. The first part is kept within 20 to 219 and
// the last within 1 to 250. For FR the bytes 80, 28, 38, 178 give 100.28.38.179.
std::string mockExitIP(const std::string& code) {
  if (code == "JP") return "126.205.14.88";
  crypto::Digest h = crypto::sha256(code);
  return std::to_string(h[0] % 200 + 20) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
         std::to_string(h[3] % 250 + 1);
}

// The 32 digest bytes become 44 base64 characters, the length of any encoded 32-byte key.
std::string keyOf(std::string_view seed) { return base64Encode(crypto::sha256(seed)); }

std::string lower(std::string s) {
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The final flag stays true in both cases, so only the measurement tells a bad gateway from a
// registered one.
Attestation attestation(bool bad) {
  return Attestation{"2.4.1", bad ? kUnregisteredMeasurement : kRegisteredMeasurement, "bW9jay1yZXBvcnQ=", true};
}

Gateway gateway(bool bad) {
  return Gateway{"fra-07", "Francfort", "203.0.113.10:51820", keyOf(kGatewaySeed), attestation(bad)};
}

// Starts from the common gateway to inherit its attestation, bad or not, then replaces everything
// that depends on the country. The endpoint uses the same address as the session's exit.
Gateway demandGateway(bool bad, const MockCountry& c) {
  Gateway g = gateway(bad);
  g.id = "dem-" + lower(c.code);
  g.city = c.city;
  g.endpoint = mockExitIP(c.code) + ":51820";
  g.publicKey = keyOf(std::string(kDemandSeedPrefix) + c.code);
  return g;
}

// The values are the same for all sessions, so the tunnel sent when an on-demand session is ready
// equals the one connect already gave.
TunnelParams tunnelParams() {
  return TunnelParams{"10.64.12.34/32", std::vector<std::string>{"10.64.0.1"},
                      std::vector<std::string>{"0.0.0.0/0", "::/0"}};
}

crypto::Key32 mockRegistryKey() { return crypto::sha256(kRegistrySeed); }

std::string registryPublicKey() {
  auto pub = crypto::ed25519Public(mockRegistryKey());
  return pub ? base64Encode(*pub) : std::string();
}

// Signs the message text itself and gives an empty string if signing fails.
std::string registrySign(std::string_view message) {
  auto sig = crypto::ed25519Sign(mockRegistryKey(), crypto::bytesOf(message));
  return sig ? base64Encode(*sig) : std::string();
}

Error unauthorized() { return apiError(401, "unauthorized", "non connecté"); }
Error sessionNotFound() { return apiError(404, "not_found", "session inconnue"); }

}  // namespace

Mock::Mock(Clock now) : now_(std::move(now)) {
  // Calling an empty std::function throws, so the fallback must be in place before the next line
  // reads the clock.
  if (!now_) now_ = realNow;
  // This device has no entry in keys_, so receipts of sessions opened with it cannot be signed.
  devices_.push_back(Device{"dev-win", "PC Windows", "windows", formatRFC3339(now_() - 48h), false});
  relay_ = RelayStatus{false, 5, 0, 2, 7, 120, 0};
}

std::shared_ptr<Mock> NewMock(Mock::Clock now) { return std::make_shared<Mock>(std::move(now)); }

// Any non-empty token counts as signed in; its value is not compared with the issued one.
Status Mock::authed() const {
  if (token_.empty()) return fail(unauthorized());
  return ok();
}

// Must run with mu_ held. Locking here would deadlock, since std::mutex is not recursive and the
// callers already own it.
User Mock::user() const {
  return User{"u-1", email_, "premium", false, credits_, DeviceSlots{int64_t(devices_.size()), kMaxDevices}, ""};
}

// The text that is hashed and signed. It is rebuilt from the session on each use, so a change of
// exit changes the text and an earlier signature no longer fits it.
std::string Mock::canonical(const Session& s) const {
  return "tormel-receipt-v1|session=" + s.id + "|device=" + s.device + "|gateway=fra-07|exit=" + s.exit.id +
         "|open=" + formatRFC3339(s.opened);
}

void Mock::setDemandSeconds(double seconds) {
  std::lock_guard lock(mu_);
  // Polls read this value each time, so a change also affects sessions already starting up.
  demandSeconds_ = seconds;
}

// ---------------------------------------------------------------- sign-in and account

std::string Mock::host() { return ""; }

void Mock::setToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

Status Mock::requestCode(const Context&, const std::string& email, const std::string&) {
  if (email.find('@') == std::string::npos) return fail(apiError(400, "invalid_email", "adresse invalide"));
  return ok();
}

Result<Verified> Mock::verify(const Context&, const std::string& email, const std::string& code,
                              const std::string&) {
  std::lock_guard lock(mu_);
  // Only the length and the one refused code are checked; "abcdef" passes.
  if (code.size() != 6 || code == kRejectedCode) return fail(apiError(400, "invalid_code", "code invalide"));
  email_ = email;
  token_ = kSessionToken;
  return Verified{user(), token_};
}

Status Mock::logout(const Context&) {
  std::lock_guard lock(mu_);
  // Only the token goes. Address, devices and sessions stay, and session polls still work.
  token_.clear();
  return ok();
}

Result<User> Mock::me(const Context&) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  // After a restart with a stored token the address is not known any more.
  if (email_.empty()) email_ = kPlaceholderEmail;
  return user();
}

// ---------------------------------------------------------------- devices

Result<std::vector<Device>> Mock::devices(const Context&) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  return devices_;
}

Result<std::string> Mock::registerDevice(const Context&, const DeviceRegistration& reg) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  // Tested before the counter moves, so a refused registration uses up no number.
  if (int64_t(devices_.size()) >= kMaxDevices) return fail(apiError(403, "device_limit", "device_limit"));
  // Shared with connect: a first device dev-1 is followed by session s-2.
  ++seq_;
  std::string id = "dev-" + std::to_string(seq_);
  // Stored as received; the base64 and the key length are checked only in signReceipt.
  keys_[id] = reg.signingKey;
  // The newest device goes first; the flags of earlier devices are left as they are.
  devices_.insert(devices_.begin(), Device{id, reg.name, reg.platform, formatRFC3339(now_()), true});
  return id;
}

Status Mock::deleteDevice(const Context&, const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == deviceID; });
  // An unknown id is not an error, so deleting twice succeeds.
  if (it != devices_.end()) devices_.erase(it);
  return ok();
}

// ---------------------------------------------------------------- countries and connections

Result<std::vector<Country>> Mock::countries(const Context&) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  std::vector<Country> out;
  for (const auto& c : mockCountries()) {
    Availability a = mockAvailability(c);
    out.push_back(Country{c.code, c.name, c.city, c.source, a.availability, a.ready, c.latencyMs, c.premium, true,
                          c.modes, ""});
  }
  // Ready countries come first, each group by latency: JP at 212 ms is ahead of PE at 176 ms
  // because PE is cold. Equal entries keep their table order.
  std::stable_sort(out.begin(), out.end(), [](const Country& a, const Country& b) {
    if (a.ready != b.ready) return a.ready;
    return a.latencyMs < b.latencyMs;
  });
  return out;
}

Result<Connection> Mock::connect(const Context&, const std::string& deviceID, const std::string& country,
                                 const std::string&) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  const MockCountry* c = findCountry(country);
  if (!c) return fail(apiError(404, "unknown_country", "pays inconnu"));
  // The mode is not compared with the country's modes.
  ++seq_;
  Session s;
  s.id = "s-" + std::to_string(seq_);
  s.country = country;
  s.started = now_();
  Availability a = mockAvailability(*c);
  // True only for a cold gateway. IN is on demand but already running, so its session is ready at
  // once.
  s.demand = std::string_view(c->source) == "demand" && !a.ready;
  s.exit = Exit{c->source, std::string(c->source) + "-4182", c->city, mockExitIP(c->code)};
  s.device = deviceID;
  s.opened = now_();
  // The flag is used up by this session and remembered in it, because an on-demand gateway is only
  // built in a later poll. The refusals above return earlier and leave the flag set.
  s.bad = badNext_;
  badNext_ = false;
  sessions_[s.id] = s;

  Connection conn;
  conn.sessionID = s.id;
  // A starting gateway has only its id and city; endpoint, key and attestation follow from
  // connectStatus once it is ready.
  if (s.demand) {
    conn.status = "provisioning";
    conn.gateway.id = "dem-" + lower(c->code);
    conn.gateway.city = c->city;
  } else {
    conn.status = "ready";
    conn.gateway = std::string_view(c->source) == "demand" ? demandGateway(s.bad, *c) : gateway(s.bad);
  }
  conn.tunnel = tunnelParams();
  conn.exit = s.exit;
  return conn;
}

Result<Provisioning> Mock::connectStatus(const Context&, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return fail(sessionNotFound());
  // A reference, since an exit switch must change the stored session and not a copy.
  Session& s = it->second;
  Provisioning p;

  if (!s.demand) {
    p.status = "ready";
    // On-demand or already switched sessions do not use up the flag; it waits for the next session
    // that qualifies.
    if (switchNext_ && !s.switched) {
      switchNext_ = false;
      s.switched = true;
      // Kind and city stay. The new id enters the canonical text, so the device has to sign again
      // for the signature to match.
      s.exit.id = "relay-5307";
      s.exit.ip = "126.94.201.17";
      p.switchMs = 400;
      p.lostPackets = 0;
    }
    p.exit = s.exit;
    return p;
  }

  // Placed before the timing, so this country fails at each poll however long ago it was opened.
  if (s.country == "PE") {
    p.status = "failed";
    p.alternatives = {"CO", "CL", "BR"};
    return p;
  }

  const double elapsed = std::chrono::duration<double>(now_() - s.started).count();
  static const char* const keys[] = {"reserved", "starting", "verifying", "encrypting"};
  // Ends of the steps as shares of the whole start-up. With 9 s they fall at 1.98, 4.95, 7.02 and
  // 9 s. The last must be 1.0 so that the final step ends when the session becomes ready.
  static const double points[] = {0.22, 0.55, 0.78, 1.0};
  std::vector<Step> steps;
  bool activeGiven = false;
  for (int i = 0; i < 4; ++i) {
    Step st;
    st.key = keys[i];
    if (elapsed >= points[i] * demandSeconds_) {
      st.state = "done";
      // The step's own length is the gap between two ends: the second takes 0.55 - 0.22 = 0.33, or
      // 2970 ms of 9 s.
      double share = i == 0 ? points[0] : points[i] - points[i - 1];
      // The cast cuts off the fraction. 1.0 - 0.78 lies just under 0.22 in floating point, so the
      // last step shows 1979 ms and not 1980.
      st.ms = int64_t(share * demandSeconds_ * 1000);
    } else if (!activeGiven) {
      st.state = "active";
      activeGiven = true;
    } else {
      st.state = "todo";
    }
    steps.push_back(st);
  }
  p.steps = steps;

  if (elapsed < demandSeconds_) {
    p.status = "provisioning";
    // Cut to whole seconds plus one, so it never shows 0 while starting: 9 s left gives 10, 0.5 s
    // left gives 1.
    p.etaSeconds = int64_t(demandSeconds_ - elapsed) + 1;
    return p;
  }
  const MockCountry* c = findCountry(s.country);
  p.status = "ready";
  p.exit = s.exit;
  if (c) p.gateway = demandGateway(s.bad, *c);
  p.tunnel = tunnelParams();
  p.etaSeconds = 0;
  return p;
}

Status Mock::reject(const Context&, const std::string& sessionID, const std::string&) {
  std::lock_guard lock(mu_);
  // Later polls, signatures and receipts for this id answer not_found. Rejecting an unknown id
  // succeeds.
  sessions_.erase(sessionID);
  return ok();
}

// The session stays known so that its receipt can still be read.
Status Mock::disconnect(const Context&, const std::string&) { return ok(); }

// ---------------------------------------------------------------- receipts

Status Mock::signReceipt(const Context&, const std::string& sessionID, const std::string& signature) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return fail(sessionNotFound());
  Session& s = it->second;
  auto k = keys_.find(s.device);
  auto key = base64Decode(k == keys_.end() ? std::string() : k->second);
  auto sig = base64Decode(signature);
  // The length must be checked before the copy into the fixed 32-byte array.
  bool good = key && sig && key->size() == 32;
  if (good) {
    crypto::Key32 pub;
    std::copy(key->begin(), key->end(), pub.begin());
    // Checked against the text as it stands now, so a signature made before an exit switch is
    // refused.
    good = crypto::ed25519Verify(pub, crypto::bytesOf(canonical(s)), *sig);
  }
  if (!good) return fail(apiError(400, "bad_signature", "signature invalide"));
  s.deviceSig = signature;
  return ok();
}

Result<Receipt> Mock::receipt(const Context&, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return fail(sessionNotFound());
  const Session& s = it->second;
  Receipt r;
  r.canonical = canonical(s);
  r.hash = crypto::sha256Hex(r.canonical);
  r.registryKey = registryPublicKey();
  r.signatures.device = s.deviceSig;
  // Without the device's signature the receipt carries neither the exit signature nor an anchor.
  if (s.deviceSig.empty()) return r;
  r.signatures.exit = registrySign(r.canonical);
  // At exactly 20 s the receipt is still without an anchor; it appears just after.
  if (now_() - s.opened <= kAnchorDelay) return r;

  // Derived from the opening time and not from the time of the call, so each later read gives the
  // same anchor.
  const SysTime at = std::chrono::floor<std::chrono::microseconds>(s.opened + kAnchorDelay);
  const int64_t atMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::string previous = anchor::sha256Hex({kPreviousLabel, s.id});
  // Ties the leaf to the previous hash, the receipt hash and the anchor time in microseconds; a
  // change in any of them gives another leaf.
  const std::string leaf = anchor::sha256Hex({previous, "session", r.hash, std::to_string(atMicros)});
  // The session's leaf sits at index 2, the index passed to anchor::proof below. Moving it means
  // changing both.
  const std::vector<std::string> leaves = {
      anchor::sha256Hex({kFillerLabel, "1"}), anchor::sha256Hex({kFillerLabel, "2"}), leaf,
      anchor::sha256Hex({kFillerLabel, "4"}), anchor::sha256Hex({kFillerLabel, "5"}),
  };
  Anchor a;
  a.block = kAnchorBlock;
  a.at = formatRFC3339(at);
  a.root = anchor::root(leaves);
  a.signature = registrySign(a.root);
  a.leaf = leaf;
  a.proof = anchor::proof(leaves, 2);
  r.anchor = a;
  return r;
}

// ---------------------------------------------------------------- relay and credits

Result<RelayStatus> Mock::relay(const Context&) {
  std::lock_guard lock(mu_);
  if (auto s = authed(); !s) return fail(s.error());
  RelayStatus r = relay_;
  // The balance is kept in credits_, which redeem also changes, so it is filled in on each read.
  r.credits = credits_;
  return r;
}

Status Mock::setRelay(const Context&, const RelayUpdate& update) {
  std::lock_guard lock(mu_);
  // Switching off needs no consent.
  if (update.enabled && !update.consent) return fail(apiError(400, "consent_required", "consentement requis"));
  relay_.enabled = update.enabled;
  relay_.capGb = update.capGb;
  relayDev_ = update.deviceID;
  return ok();
}

Result<std::string> Mock::heartbeat(const Context&, const Heartbeat& hb) {
  std::lock_guard lock(mu_);
  // A pause adds no volume. The negated comparison also pauses if the cap is not a number.
  if (!relay_.enabled || (hb.network != "wifi" && hb.network != "ethernet") || !(relay_.todayGb < relay_.capGb))
    return std::string("pause");
  // A fixed amount per served heartbeat, whatever traffic figures the caller reports.
  relay_.todayGb += 0.02;
  // One credit per 0.1 GB shared.
  const int64_t t = int64_t(relay_.todayGb * 10);
  if (t > relay_.creditsToday) {
    // Pays only what today's total has gained since the last payment, so credits already given are
    // not paid again.
    credits_ += t - relay_.creditsToday;
    relay_.creditsToday = t;
  }
  return std::string("serve");
}

Result<int64_t> Mock::redeem(const Context&, const std::string& reward) {
  std::lock_guard lock(mu_);
  int64_t cost = 0;
  if (reward == "premium_country_24h")
    cost = 50;
  else if (reward == "premium_month")
    cost = 300;
  else
    return fail(apiError(400, "unknown_reward", "récompense inconnue"));
  // A balance equal to the cost is enough, and the balance cannot fall below zero.
  if (credits_ < cost) return fail(apiError(402, "insufficient_credits", "crédits insuffisants"));
  credits_ -= cost;
  return credits_;
}

Result<HubInfo> Mock::relayHub(const Context&, const std::string&) {
  // A plain Error and not one made by apiError, so it has no status or code.
  return fail(Error("relay hub : non disponible dans la simulation"));
}

// ---------------------------------------------------------------- registry, plans, payment

Result<std::vector<RegistryVersion>> Mock::versions(const Context&) {
  const std::string& site = kSite;
  return std::vector<RegistryVersion>{
      {"2.4.1", "2026-11-14T09:00:00Z", kRegisteredMeasurement, site + "/code/2.4.1", true},
      {"2.4.0", "2026-10-20T09:00:00Z", kOldMeasurement, site + "/code/2.4.0", false},
  };
}

Result<std::vector<Plan>> Mock::plans(const Context&) {
  return std::vector<Plan>{
      {"premium", "Premium", 499, "month", true, 5, true},
      {"premium-annuel", "Premium annuel", 4990, "year", false, 5, true},
  };
}

Result<std::string> Mock::checkout(const Context&, const std::string& plan) {
  return kSite + "/checkout/mock?plan=" + plan;
}

Result<std::string> Mock::portal(const Context&) { return kSite + "/portal/mock"; }

// ---------------------------------------------------------------- simulation switches

void Mock::simulateVerifyFailure() {
  std::lock_guard lock(mu_);
  // Stays set until a connect succeeds; setting it again before then adds nothing.
  badNext_ = true;
}

void Mock::simulateRelaySwitch() {
  std::lock_guard lock(mu_);
  switchNext_ = true;
}

}  // namespace tormel::backend
