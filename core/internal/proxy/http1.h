#pragma once
// The HTTP/1.x pieces of the local proxy, free of input and output: finding and parsing request and
// response heads, body framing, the chunked coding, absolute http URIs and the proxy's own replies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_headers.h"

namespace tormel::proxy {

// A request line and its headers together; a client that sends more is answered 431.
constexpr size_t MaxRequestHead = 64 * 1024;
// A destination's status line and headers; what browsers accept.
constexpr size_t MaxResponseHead = 256 * 1024;

using Headers = HttpHeaders;

struct RequestHead {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.minor
  Headers headers;
};

struct ResponseHead {
  int minor = 1;
  int status = 0;
  std::string reason;
  Headers headers;
};

// Finds the blank line that ends a head in buf, CRLF or bare LF line ends alike. Returns the length of
// the head with its blank line, or 0 while it is incomplete. scanned keeps the caller's place, so data
// arriving in small pieces is looked at once.
size_t headEnd(std::string_view buf, size_t& scanned);

// Strict parsers: names are tokens, values hold no control byte but tab (so no CR or LF reaches a
// forwarded head), folded lines are refused. nullopt for anything malformed.
std::optional<RequestHead> parseRequestHead(std::string_view head);
std::optional<ResponseHead> parseResponseHead(std::string_view head);

// The hop-by-hop headers: Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade (case-insensitive).
bool hopHeader(std::string_view name);
void removeHopHeaders(Headers& h);

struct Framing {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;
};

// How a request's body is delimited; nullopt when that is ambiguous or unsupported (several lengths,
// a coding other than chunked, a coding in HTTP/1.0, a coding and a length together).
std::optional<Framing> requestFraming(const RequestHead& r);
// How a response's body is delimited, given the request's method; nullopt for an unsupported coding.
std::optional<Framing> responseFraming(const ResponseHead& r, std::string_view method);

// Reads the chunked coding, handing out the body data it carries and skipping extensions and
// trailers (each bounded).
class ChunkedDecoder {
 public:
  struct Step {
    size_t used = 0;        // bytes of the input consumed
    std::string_view data;  // body data among them, a view into the input
  };
  // Decodes from the front of in, up to and including the next run of body data. Call again with the
  // rest of the input; a step that uses nothing needs more input.
  Step step(std::string_view in);
  bool done() const { return st_ == St::Done; }
  bool failed() const { return st_ == St::Failed; }

 private:
  enum class St { Size, Ext, SizeLF, Data, DataCR, DataLF, LineStart, Trailer, EndLF, Done, Failed };
  St st_ = St::Size;
  uint64_t size_ = 0;
  bool digits_ = false;
  size_t meta_ = 0;  // bytes of extensions and trailers seen
};

// The framing of one run of data in the chunked coding; the last chunk and its empty trailer.
std::string chunkHeader(size_t n);
inline constexpr std::string_view ChunkEnd = "\r\n";
inline constexpr std::string_view LastChunk = "0\r\n\r\n";

// An absolute URI of scheme "http" (any case) with a non-empty host.
struct HttpURI {
  std::string host;       // without brackets
  std::string port;       // empty when absent
  std::string authority;  // host and port as written, without user information
  std::string originForm; // path (at least "/") and query, as written
};
std::optional<HttpURI> parseHttpURI(std::string_view target);

// The proxy's own error reply, closing the connection: status line, "X-Tormel-Proxy" ("refused" for
// 403, "unreachable" otherwise), a plain-text body of message and a line feed, its exact length.
std::string statusReply(int status, std::string_view message);

}  // namespace tormel::proxy
