/*
 * Checks the HTTP/1.x parsing functions on literal input, with no sockets involved. Heads and
 * chunked bodies are also fed in small pieces, because the code under test must resume wherever
 * input was cut. Most other tests walk a table of accepted or refused inputs and print the failing
 * entry. decodeAll drives the chunk decoder the way a reading loop would, and both decoder tests
 * go through it.
 */
#include "proxy/http1.h"

#include <gtest/gtest.h>

namespace tormel::proxy {
namespace {

using namespace std::string_literals;

TEST(HeadEnd, FoundOnceWhateverThePieces) {
  // CRLF ends, bare LF ends, and a head without headers, where the first LF is already the one
  // before the blank line.
  for (std::string head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"s, "GET / HTTP/1.1\nHost: a\n\n"s, "GET / HTTP/1.1\r\n\r\n"s}) {
    std::string all = head + "BODY";
    // Byte by byte, as a slow client sends it: found exactly when the blank line is complete.
    size_t scanned = 0, found = 0;
    // scanned carries over between the calls, as it would in a reading loop; the loop stops at the
    // first hit, so n is then the shortest prefix that holds the whole head.
    for (size_t n = 1; n <= all.size() && !found; ++n) {
      found = headEnd(std::string_view(all).substr(0, n), scanned);
      if (found) {
        EXPECT_EQ(n, head.size());
      }
    }
    EXPECT_EQ(found, head.size());
    // Starting over with everything present at once must give the same length, leaving "BODY" out.
    scanned = 0;
    EXPECT_EQ(headEnd(all, scanned), head.size());
  }
  size_t scanned = 0;
  // The head stops right after a line end, where a blank line could still follow, so it counts as
  // incomplete.
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nHost: a\r\n", scanned), 0u);
  scanned = 0;
  // CR CR LF is no blank line: one has to begin directly behind an LF.
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nX: a\r\r\n", scanned), 0u);
}

TEST(ParseRequestHead, ReadsLineAndHeaders) {
  // Spaces around a value go, a tab inside it stays, and an empty value is kept as a header of its
  // own.
  auto r = parseRequestHead("GET http://example.com/a?b HTTP/1.0\r\nHost:  example.com \r\nX-Empty:\r\nX-Tab: a\tb\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "http://example.com/a?b");
  EXPECT_EQ(r->minor, 0);
  EXPECT_EQ(r->headers, (Headers{{"Host", "example.com"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}}));
  // Bare LF ends, no headers, and a target that is not a URI: the parser does not interpret the
  // target.
  auto c = parseRequestHead("CONNECT example.com:443 HTTP/1.1\n\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->target, "example.com:443");
  EXPECT_TRUE(c->headers.empty());
}

// Malformed heads are refused, not guessed at; under ASan none may read out of bounds.
TEST(ParseRequestHead, MalformedInputs) {
  // Entries holding a NUL need the s suffix; built from a plain literal, the string would end at
  // the NUL and test something else.
  const std::string bad[] = {
      "",
      "\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",  // leading blank line
      "GET\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1",              // no end
      "GET / HTTP/1.1\r\n",          // no blank line
      "GET  / HTTP/1.1\r\n\r\n",     // two spaces
      "GET / HTTP/1.1 \r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.10\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1.x\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      " GET / HTTP/1.1\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "GET /\t HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\rX: y\r\n\r\n",                    // bare CR in the request line
      "GET / HTTP/1.1\r\nX: a\rInjected: 1\r\n\r\n",     // CR injection in a value
      "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s,              // NUL in a value
      "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nName : x\r\n\r\n",
      "GET / HTTP/1.1\r\n: novalue\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\n\r\nextra\r\n\r\n",     // bytes behind the blank line
      "\x05\x01\x00\r\n\r\n"s,
  };
  for (const auto& h : bad) EXPECT_FALSE(parseRequestHead(h)) << testing::PrintToString(h);
}

TEST(ParseResponseHead, StatusLines) {
  auto r = parseResponseHead("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->minor, 1);
  // The reason may be missing together with the space before it.
  auto bare = parseResponseHead("HTTP/1.0 200\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(bare->reason, "");
  // Each fails at a different place: "20 " is not three digits, "2000" has a digit where the space
  // belongs, "099" starts with 0, and "ICY 200 OK" is shorter than the 12 bytes a status line
  // needs.
  const std::string bad[] = {
      "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 099 X\r\n\r\n", "HTTP/2 200 OK\r\n\r\n",
      "HTTP/1.1 200 O\x01K\r\n\r\n", "HTTP/1.1 200 OK\r\nSet-Cookie: a\rb\r\n\r\n", "HTTP/1.1\r\n\r\n", "",
      "ICY 200 OK\r\n\r\n",
  };
  for (const auto& h : bad) EXPECT_FALSE(parseResponseHead(h)) << testing::PrintToString(h);
}

TEST(Headers, HopByHopRemoval) {
  // Names vary in case on purpose, such as "TE" against the list's "Te", since matching ignores
  // case.
  Headers h = {{"Connection", "keep-alive, X-Custom"}, {"proxy-connection", "keep-alive"}, {"Keep-Alive", "timeout=5"},
               {"Proxy-Authenticate", "Basic"},        {"PROXY-AUTHORIZATION", "Basic eA=="},  {"TE", "trailers"},
               {"Trailer", "X"},                       {"Transfer-Encoding", "chunked"},        {"Upgrade", "websocket"},
               {"X-Custom", "kept"},                   {"Host", "example.com"}};
  removeHopHeaders(h);
  // Names listed in Connection stay: only the fixed list goes.
  EXPECT_EQ(h, (Headers{{"X-Custom", "kept"}, {"Host", "example.com"}}));
}

TEST(Framing, RequestBodies) {
  // kind is empty where the framing has to be refused; length stays 0 unless a case gives one.
  struct Case {
    Headers headers;
    int minor;
    std::optional<Framing::Kind> kind;
    uint64_t length = 0;
  } cases[] = {
      {{}, 1, Framing::None},
      {{{"Content-Length", "0"}}, 1, Framing::None},
      {{{"Content-Length", "42"}}, 1, Framing::Length, 42},
      {{{"Content-Length", "42"}, {"content-length", "42"}}, 1, Framing::Length, 42},
      {{{"Content-Length", "42"}, {"Content-Length", "43"}}, 1, std::nullopt},
      {{{"Content-Length", "+4"}}, 1, std::nullopt},
      {{{"Content-Length", "-1"}}, 1, std::nullopt},
      {{{"Content-Length", "4, 4"}}, 1, std::nullopt},
      {{{"Content-Length", ""}}, 1, std::nullopt},
      {{{"Content-Length", "99999999999999999999"}}, 1, std::nullopt},
      {{{"Transfer-Encoding", "Chunked"}}, 1, Framing::Chunked},
      {{{"Transfer-Encoding", "gzip, chunked"}}, 1, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 1, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}}, 0, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = requestFraming(RequestHead{"POST", "/", c.minor, c.headers});
    // Has to be an ASSERT: below, *c.kind is read whenever f has a value, so the two must agree
    // first.
    ASSERT_EQ(f.has_value(), c.kind.has_value()) << testing::PrintToString(c.headers);
    if (f) {
      EXPECT_EQ(f->kind, *c.kind) << testing::PrintToString(c.headers);
      EXPECT_EQ(f->length, c.length);
    }
  }
}

TEST(Framing, ResponseBodies) {
  // Returns only the kind, or nothing when the framing is refused; the length is not compared in
  // this test.
  auto kind = [](int status, Headers h, std::string_view method = "GET") {
    auto f = responseFraming(ResponseHead{1, status, "", std::move(h)}, method);
    return f ? std::optional(f->kind) : std::nullopt;
  };
  EXPECT_EQ(kind(200, {{"Content-Length", "5"}}), Framing::Length);
  EXPECT_EQ(kind(200, {{"Content-Length", "5"}}, "HEAD"), Framing::None);
  EXPECT_EQ(kind(204, {}), Framing::None);
  // The Content-Length of 5 describes a body that a 304 does not send.
  EXPECT_EQ(kind(304, {{"Content-Length", "5"}}), Framing::None);
  EXPECT_EQ(kind(200, {}), Framing::UntilClose);
  // The same pair of headers is refused in a request; in a response the coding wins.
  EXPECT_EQ(kind(200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}), Framing::Chunked);
  EXPECT_EQ(kind(200, {{"Transfer-Encoding", "gzip"}}), std::nullopt);
  EXPECT_EQ(kind(200, {{"Content-Length", "1"}, {"Content-Length", "2"}}), std::nullopt);
}

// Feeds in to a decoder in pieces of the given size and joins the data. Gives nullopt when the
// decoder fails and also when the input runs out before the end of the body.
std::optional<std::string> decodeAll(std::string_view in, size_t piece) {
  ChunkedDecoder d;
  std::string out, pending;
  for (size_t at = 0; at < in.size() && !d.done(); at += piece) {
    pending += in.substr(at, piece);
    // One step returns at most one run of data, so a piece that spans several chunks takes several
    // steps.
    for (;;) {
      auto s = d.step(pending);
      out += s.data;
      // s.data is a view into pending, so it has to be appended before this erase moves the bytes.
      pending.erase(0, s.used);
      if (d.failed()) return std::nullopt;
      if (s.used == 0 || d.done()) break;
    }
  }
  // Catches input that is cut short, such as "5\r\nhel": the decoder has not failed, it still
  // waits for 2 bytes.
  if (!d.done()) return std::nullopt;
  return out;
}

TEST(ChunkedDecoder, DecodesInAnyPieces) {
  // Mixes an extension, CRLF and bare LF ends, the upper-case size A for 10 bytes, and two
  // trailers.
  std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\nA\n0123456789\n0\r\nTrailer: x\r\nMore: y\r\n\r\n";
  // In pieces of 1, "hello" arrives as five runs of one byte and each CR is parted from its LF;
  // the last size passes the body in one go.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, body.size()}) EXPECT_EQ(decodeAll(body, piece), "hello world0123456789");
  EXPECT_EQ(decodeAll("0\r\n\r\n", 1), "");
}

TEST(ChunkedDecoder, MalformedInputs) {
  // The two long entries carry 70 * 1024 = 71680 bytes against the decoder's allowance of 65536.
  const std::string bad[] = {
      "x\r\n",                                  // no size
      ";\r\n",                                  // extension without size
      "5\r\nhelloX\r\n0\r\n\r\n",               // data longer than its size
      "5\r\nhel",                               // cut short
      "5\rX",                                   // CR without LF
      "fffffffffffffffff\r\n",                  // size beyond 64 bits
      "1" + std::string(70 * 1024, ';') + "\r\n",  // endless extension
      "0\r\n" + std::string(70 * 1024, 'a'),    // endless trailer
      "0\r\n\rX",
  };
  // Only the first 40 bytes are printed, so the long entries do not flood the output.
  for (const auto& b : bad) EXPECT_FALSE(decodeAll(b, 5)) << testing::PrintToString(b.substr(0, 40));
  // 255 is 15 * 16 + 15: lower-case digits without leading zeros.
  EXPECT_EQ(chunkHeader(255), "ff\r\n");
}

TEST(ParseHttpURI, AbsoluteHttpOnly) {
  struct Case {
    // Expected values are as written in the target: case is kept, "%25" is not decoded, and the
    // authority keeps brackets and even a colon without a port.
    std::string target, host, port, authority, origin;
  } ok[] = {
      {"http://example.com/a?b=1#frag", "example.com", "", "example.com", "/a?b=1"},
      {"HTTP://Example.com:8080", "Example.com", "8080", "Example.com:8080", "/"},
      {"http://user:pw@host.test/x", "host.test", "", "host.test", "/x"},
      {"http://host.test?q", "host.test", "", "host.test", "/?q"},
      {"http://[::1]:80/", "::1", "80", "[::1]:80", "/"},
      {"http://[fe80::1%25eth0]/p", "fe80::1%25eth0", "", "[fe80::1%25eth0]", "/p"},
      {"http://192.168.1.1/", "192.168.1.1", "", "192.168.1.1", "/"},
      {"http://host.test:/", "host.test", "", "host.test:", "/"},
  };
  for (const auto& c : ok) {
    auto u = parseHttpURI(c.target);
    ASSERT_TRUE(u) << c.target;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->originForm, c.origin);
  }
  const char* bad[] = {"https://example.com/", "/path",         "*",           "http:/x",       "http://",
                       "http:///x",            "http://:80/",   "http://h:8x/", "http://[::1/", "http://[::1]x/",
                       "ftp://x/",             "http://a:1:2/", "http://[zz]/", "http://a\"b/", "example.com:80"};
  for (const char* t : bad) EXPECT_FALSE(parseHttpURI(t)) << t;
}

TEST(StatusReply, ExactBytes) {
  // The message has 16 bytes and the line feed makes 17. A 400 is also marked "unreachable", as
  // only 403 gives "refused".
  EXPECT_EQ(statusReply(400, "adresse invalide"),
            "HTTP/1.1 400 Bad Request\r\nX-Tormel-Proxy: unreachable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 17\r\nConnection: close\r\n\r\nadresse invalide\n");
  // The length counts bytes: "é" is two.
  EXPECT_EQ(statusReply(403, "destination locale refusée"),
            "HTTP/1.1 403 Forbidden\r\nX-Tormel-Proxy: refused\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 28\r\nConnection: close\r\n\r\ndestination locale refusée\n");
}

}  // namespace
}  // namespace tormel::proxy
