/*
 * Carries the service's operations over HTTP with libcurl, one request each, except relayHub(),
 * which sends none. An operation builds its body and passes it to call(), which uses send() for
 * the exchange and readAnswer() to decode the body into the result. Each transfer has its own easy
 * handle and borrows a multi handle from a shared pool. The token is shared as well and is read
 * under a lock, so a change reaches the requests built after it.
 */
#include "backend/client.h"

#include <curl/curl.h>

#include <mutex>
#include <type_traits>
#include <vector>

#include "base/strings.h"

namespace tormel::backend {

namespace {

// ---------------------------------------------------------------- answers that exist only here

struct VerifyAnswer {
  User user;
  std::string token;
};
// Pairs each JSON key with the member it fills. The unnamed parameter only selects the overload
// for this type; the answer types below follow the same pattern.
constexpr auto wireFields(json::Of<VerifyAnswer>) {
  return std::tuple{json::field("user", &VerifyAnswer::user), json::field("token", &VerifyAnswer::token)};
}

struct IDAnswer {
  std::string id;
};
constexpr auto wireFields(json::Of<IDAnswer>) { return std::tuple{json::field("id", &IDAnswer::id)}; }

struct ActionAnswer {
  std::string action;
};
constexpr auto wireFields(json::Of<ActionAnswer>) {
  return std::tuple{json::field("action", &ActionAnswer::action)};
}

struct BalanceAnswer {
  // Stays 0 when the answer has no body, and redeem() then returns 0.
  int64_t balance = 0;
};
constexpr auto wireFields(json::Of<BalanceAnswer>) {
  return std::tuple{json::field("balance", &BalanceAnswer::balance)};
}

struct URLAnswer {
  std::string url;
};
constexpr auto wireFields(json::Of<URLAnswer>) { return std::tuple{json::field("url", &URLAnswer::url)}; }

struct ErrorAnswer {
  std::string error;
};
constexpr auto wireFields(json::Of<ErrorAnswer>) {
  return std::tuple{json::field("error", &ErrorAnswer::error)};
}

// ---------------------------------------------------------------- request bodies

template <class T>
Result<std::string> encodeBody(const T& v) {
  json::Writer w;
  w.value(v);
  // Reported before send() is reached, so a value that cannot be encoded causes no request.
  if (w.failed()) return fail("json : valeur impossible à encoder");
  return w.take();
}

// An object of text values with exactly these keys, in this order.
using TextFields = std::vector<std::pair<std::string_view, std::string_view>>;
// The pairs are views into the caller's strings, which must live until this returns; the result is
// a copy of its own.
std::string textObject(const TextFields& fields) {
  json::Writer w;
  w.object([&] {
    for (const auto& [k, v] : fields) w.field(k, v);
  });
  return w.take();
}

// ---------------------------------------------------------------- libcurl plumbing

void globalInit() {
  // curl_global_init must run before other libcurl use, and the flag makes it run once however
  // many clients are built, even from several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Wakes a transfer's poll when the caller's context ends. Shared with the context's callback, which may
// still run after the transfer finished: by then the handle is gone and the wake-up does nothing.
struct Waker {
  std::mutex mu;
  // Borrowed from the running transfer and guarded by mu; null once the transfer has let go of it.
  CURLM* multi = nullptr;
  // Holds mu during the wake-up, so detach() cannot return while the handle is still in use here.
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct Body {
  std::string data;
  bool cut = false;  // more than kMaxAnswerBytes arrived; the rest was not read
};

// Keeps at most kMaxAnswerBytes, so room cannot wrap below zero. With 10 bytes of room and a chunk
// of 16, the first 10 are kept, cut is set and the return value 0 makes libcurl end the transfer
// with CURLE_WRITE_ERROR, which send() then accepts.
size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Body*>(ud);
  size_t len = size * n;
  size_t room = kMaxAnswerBytes - b->data.size();
  if (len > room) {
    b->data.append(p, room);
    b->cut = true;
    return 0;  // stops the transfer
  }
  b->data.append(p, len);
  return len;
}

// For failures found before anything is sent, such as a bad URL or lack of memory. Unlike
// transportFailure() it adds no TransportError payload, so callers can tell the two apart.
Error requestError(const char* method, const std::string& url, std::string_view why, Error cause = {}) {
  return Error(strf("%s %q : %s", method, url, why), std::move(cause));
}

Error transportFailure(const char* method, const std::string& url, std::string_view why, Error cause = {}) {
  return transportError(strf("%s %q : %s", method, url, why), std::move(cause));
}

// Reads a successful answer into out; 204 and an empty body leave out alone.
template <class T>
Status readAnswer(long status, const std::string& body, T& out) {
  if (status == 204 || body.empty()) return {};
  if (auto st = json::decode(body, out); !st) {
    // An error that already counts as a decode error passes unchanged; any other is wrapped as
    // one, with the original as its cause.
    if (isDecode(st.error())) return st;
    return fail(decodeError(st.error().text(), st.error()));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- pool of transfer engines

struct Client::Pool {
  // Limits the parked handles, not the transfers at work. If ten transfers end together with the
  // pool empty, eight handles are kept and two are destroyed.
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<CURLM*> idle;

  // Frees only the parked handles, so each transfer must have given its own back before the client
  // goes away.
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  // Takes the handle returned last, whose open connections are the most recent: libcurl keeps its
  // connection cache in the multi handle. Creation happens outside the lock and may give null,
  // which send() checks.
  CURLM* take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // The handle must have no easy handle attached any more, because the next transfer may take it
  // at once.
  void give(CURLM* m) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

// Escapes one path segment, not a whole path: a slash is escaped too, so an id cannot add a
// segment. "a/b" becomes "a%2Fb", as the byte 0x2F gives the digits 2 and F.
std::string pathEscape(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~:@&=+$").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

Client::Client(std::string_view baseURL, Options opt)
    : base_(trimSlashes(baseURL)), opt_(opt), pool_(std::make_unique<Pool>()) {
  globalInit();
}

// Defined here because destroying pool_ needs the full definition of Pool.
Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string_view baseURL) { return std::make_shared<Client>(baseURL); }

// Reads base_ without a lock, as no method here changes it after construction. A base that does
// not parse gives "".
std::string Client::host() {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base_.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      out = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

void Client::setToken(const std::string& token) {
  std::unique_lock lk(mu_);
  tok_ = token;
}

// Runs one request to its end and blocks the caller meanwhile. A status below 400 returns the raw
// answer, 400 and above an APIError, and a broken, timed-out or cancelled transfer a
// TransportError.
Result<Client::Answer> Client::send(const Context& ctx, const char* method, const std::string& path,
                                    const std::optional<std::string>& body) {
  const std::string url = base_ + path;
  const std::string_view m(method);

  // The URL must parse before anything is sent.
  {
    CURLU* u = curl_url();
    if (!u) return fail(requestError(method, url, "mémoire insuffisante"));
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(requestError(method, url, curl_url_strerror(rc)));
  }

  EasyPtr easy(curl_easy_init());
  if (!easy) return fail(requestError(method, url, "mémoire insuffisante"));
  CURL* e = easy.get();

  std::string token;
  {
    std::shared_lock lk(mu_);
    // Copied so that the lock is not held during the transfer; a later setToken() does not touch
    // this request.
    token = tok_;
  }
  // A token from outside must not smuggle extra header lines into the request.
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return fail(requestError(method, url, "valeur invalide pour l'en-tête Authorization"));
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Accept: application/json");
  // "Content-Type:" with nothing after the colon keeps libcurl from adding its form type to a bare POST.
  raw = curl_slist_append(raw, body ? "Content-Type: application/json" : "Content-Type:");
  // Signed out means no Authorization header at all, not an empty one.
  if (!token.empty()) raw = curl_slist_append(raw, ("Authorization: Bearer " + token).c_str());
  // An empty Expect header stops libcurl from announcing larger bodies with "100-continue" and
  // waiting for the server's reply before sending them.
  raw = curl_slist_append(raw, "Expect:");
  ListPtr headers(raw);

  char errbuf[CURL_ERROR_SIZE] = {};
  Body answer;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when
  // several threads run transfers.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Never wait for a name lookup still running when a cancelled transfer is torn down.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // Redirects are not followed, so the request and its token go to the host of base_ only.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Covers the whole transfer, name lookup and connection included.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  if (body) {
    // libcurl does not copy this data, so body must stay alive until the transfer ends. The option
    // also implies POST, which is why PUT needs its name set below.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
  } else if (m == "POST") {
    // An explicit empty body of length 0, so that libcurl does not try to read one from its input
    // callback.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    // DELETE is sent as a GET without a body under another method name.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
  }

  // A context that has already ended stops here, before a handle is taken from the pool.
  if (ctx.done()) return fail(transportFailure(method, url, ctx.err().text(), ctx.err()));

  CURLM* multi = pool_->take();
  if (!multi) return fail(requestError(method, url, "mémoire insuffisante"));
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The callback holds its own reference to the waker, so it may still run late without touching
  // freed memory.
  Registration reg = ctx.onDone([waker] { waker->wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  CURLMcode mc = curl_multi_add_handle(multi, e);
  // Each round moves the transfer on, looks for its completion message and then sleeps until there
  // is activity. The context is tested before each round, so a cancellation is noticed after the
  // poll returns.
  while (mc == CURLM_OK && !ctx.done()) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        // Copied now, because the message is no longer valid once the easy handle is removed.
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // Waits at most 1000 ms. A wake-up sent just before this call is not lost: libcurl makes the
    // next poll return at once.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The callback is dropped and the waker detached before the handle returns to the pool;
  // otherwise a late cancellation could wake another request's transfer.
  reg.reset();
  waker->detach();
  Answer a;
  if (finished) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  curl_multi_remove_handle(multi, e);
  easy.reset();  // before the engine goes back to the pool
  pool_->give(multi);

  if (!finished) {
    // The context is asked first, so a cancelled request reports the context's error as its cause.
    // A transfer that finished before the cancellation was noticed keeps its result.
    if (ctx.done()) return fail(transportFailure(method, url, ctx.err().text(), ctx.err()));
    return fail(transportFailure(method, url, curl_multi_strerror(mc)));
  }
  if (result == CURLE_WRITE_ERROR && answer.cut) result = CURLE_OK;  // the answer was long enough
  if (result != CURLE_OK) {
    // The error buffer usually has more detail than the general text for the code, but it may be
    // empty.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(transportFailure(method, url, why));
  }

  a.body = std::move(answer.data);
  if (a.status >= 400) {
    ErrorAnswer ea;
    // The service's one error word serves as both code and message. A 404 with
    // {"error":"not_found"} gives that word twice; an unreadable body leaves both empty, and a 503
    // then reads "erreur 503".
    if (!json::decode(a.body, ea)) ea.error.clear();
    return fail(apiError(static_cast<int>(a.status), ea.error, ea.error));
  }
  return a;
}

template <class T>
Status Client::call(const Context& ctx, const char* method, const std::string& path,
                    const std::optional<std::string>& body, T* out) {
  auto a = send(ctx, method, path, body);
  if (!a) return fail(a.error());
  // With T = void the body is dropped unread, so those operations succeed on any status below 400.
  if constexpr (!std::is_void_v<T>) {
    if (out) return readAnswer(a->status, a->body, *out);
  }
  return {};
}

// ---------------------------------------------------------------- operations

Status Client::requestCode(const Context& ctx, const std::string& email, const std::string& lang) {
  return call<void>(ctx, "POST", "/api/auth/code", textObject({{"email", email}, {"lang", lang}}), nullptr);
}

Result<Verified> Client::verify(const Context& ctx, const std::string& email, const std::string& code,
                                const std::string& deviceName) {
  VerifyAnswer a;
  // The views in the list refer to the parameters, which outlive this call.
  auto body = textObject({{"client", "app"}, {"email", email}, {"code", code}, {"deviceName", deviceName}});
  if (auto st = call(ctx, "POST", "/api/auth/verify", body, &a); !st) return fail(st.error());
  return Verified{std::move(a.user), std::move(a.token)};
}

Status Client::logout(const Context& ctx) { return call<void>(ctx, "POST", "/api/auth/logout", std::nullopt, nullptr); }

Result<User> Client::me(const Context& ctx) {
  User u;
  if (auto st = call(ctx, "GET", "/api/me", std::nullopt, &u); !st) return fail(st.error());
  return u;
}

Result<std::vector<Device>> Client::devices(const Context& ctx) {
  // An answer without a body leaves the list empty and still counts as success.
  std::vector<Device> v;
  if (auto st = call(ctx, "GET", "/api/devices", std::nullopt, &v); !st) return fail(st.error());
  return v;
}

Result<std::string> Client::registerDevice(const Context& ctx, const DeviceRegistration& reg) {
  auto body = encodeBody(reg);
  if (!body) return fail(body.error());
  IDAnswer a;
  if (auto st = call(ctx, "POST", "/api/devices", *body, &a); !st) return fail(st.error());
  return a.id;
}

Status Client::deleteDevice(const Context& ctx, const std::string& deviceID) {
  return call<void>(ctx, "DELETE", "/api/devices/" + pathEscape(deviceID), std::nullopt, nullptr);
}

Result<std::optional<std::vector<Country>>> Client::countries(const Context& ctx) {
  // The optional keeps a null answer apart from an empty list; an answer without a body also ends
  // as nullopt.
  std::optional<std::vector<Country>> v;
  if (auto st = call(ctx, "GET", "/api/countries", std::nullopt, &v); !st) return fail(st.error());
  return v;
}

Result<Connection> Client::connect(const Context& ctx, const std::string& deviceID, const std::string& country,
                                   const std::string& mode) {
  TextFields fields{{"deviceId", deviceID}, {"country", country}};
  // With no preference the key is left out instead of being sent empty.
  if (!mode.empty()) fields.emplace_back("mode", mode);
  Connection c;
  if (auto st = call(ctx, "POST", "/api/connect", textObject(fields), &c); !st) return fail(st.error());
  return c;
}

Result<Provisioning> Client::connectStatus(const Context& ctx, const std::string& sessionID) {
  Provisioning p;
  if (auto st = call(ctx, "GET", "/api/connect/" + pathEscape(sessionID), std::nullopt, &p); !st)
    return fail(st.error());
  return p;
}

Status Client::reject(const Context& ctx, const std::string& sessionID, const std::string& reason) {
  return call<void>(ctx, "POST", "/api/connect/" + pathEscape(sessionID) + "/reject",
                    textObject({{"reason", reason}}), nullptr);
}

Status Client::disconnect(const Context& ctx, const std::string& sessionID) {
  // The session id travels in the JSON body here, so it needs no path escaping.
  return call<void>(ctx, "POST", "/api/disconnect", textObject({{"sessionId", sessionID}}), nullptr);
}

Status Client::signReceipt(const Context& ctx, const std::string& sessionID, const std::string& signature) {
  return call<void>(ctx, "POST", "/api/sessions/" + pathEscape(sessionID) + "/sign",
                    textObject({{"signature", signature}}), nullptr);
}

Result<Receipt> Client::receipt(const Context& ctx, const std::string& sessionID) {
  Receipt r;
  if (auto st = call(ctx, "GET", "/api/sessions/" + pathEscape(sessionID) + "/receipt", std::nullopt, &r); !st)
    return fail(st.error());
  return r;
}

Result<RelayStatus> Client::relay(const Context& ctx) {
  RelayStatus r;
  if (auto st = call(ctx, "GET", "/api/relay", std::nullopt, &r); !st) return fail(st.error());
  return r;
}

Status Client::setRelay(const Context& ctx, const RelayUpdate& update) {
  auto body = encodeBody(update);
  if (!body) return fail(body.error());
  return call<void>(ctx, "PUT", "/api/relay", *body, nullptr);
}

Result<std::string> Client::heartbeat(const Context& ctx, const Heartbeat& hb) {
  auto body = encodeBody(hb);
  if (!body) return fail(body.error());
  ActionAnswer a;
  // An answer without a body gives an empty action, which is not "serve" and so means pause to the
  // caller.
  if (auto st = call(ctx, "POST", "/api/relay/heartbeat", *body, &a); !st) return fail(st.error());
  return a.action;
}

Result<int64_t> Client::redeem(const Context& ctx, const std::string& reward) {
  BalanceAnswer a;
  if (auto st = call(ctx, "POST", "/api/credits/redeem", textObject({{"reward", reward}}), &a); !st)
    return fail(st.error());
  return a.balance;
}

Result<std::vector<RegistryVersion>> Client::versions(const Context& ctx) {
  std::vector<RegistryVersion> v;
  if (auto st = call(ctx, "GET", "/api/registry/versions", std::nullopt, &v); !st) return fail(st.error());
  return v;
}

Result<std::vector<Plan>> Client::plans(const Context& ctx) {
  std::vector<Plan> v;
  if (auto st = call(ctx, "GET", "/api/plans", std::nullopt, &v); !st) return fail(st.error());
  return v;
}

Result<std::string> Client::checkout(const Context& ctx, const std::string& plan) {
  URLAnswer a;
  if (auto st = call(ctx, "POST", "/api/checkout", textObject({{"plan", plan}}), &a); !st) return fail(st.error());
  return a.url;
}

Result<std::string> Client::portal(const Context& ctx) {
  URLAnswer a;
  // A POST without a body, for which send() sets the length to 0.
  if (auto st = call(ctx, "POST", "/api/portal", std::nullopt, &a); !st) return fail(st.error());
  return a.url;
}

Result<HubInfo> Client::relayHub(const Context&, const std::string&) {
  // Declared by the contract only: the service has no such request.
  return fail("relayHub : non disponible");
}

}  // namespace tormel::backend
