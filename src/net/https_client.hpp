#pragma once
// The one HTTPS client of the application (libcurl underneath, a fresh easy handle per call).
//
// What every call gets, whatever the caller asks:
// - HTTPS only, TLS 1.2 or later, the peer's certificate and name always verified. The trusted
//   roots are the system's, or the bundle named by SSL_CERT_FILE, read at each call.
// - HTTP/1.1; gzip accepted and decoded. Body limits count decoded bytes.
// - The proxy the environment names (https_proxy, no_proxy), as libcurl reads it; the proxy's
//   own CONNECT reply never shows up among the response headers. An HTTPS proxy is verified
//   as the server is, against the same roots.
// - A time limit for the whole exchange (connection, request and the body) and a connection
//   limit of 30 s unless the client was built with another.
// - Redirects are never followed by libcurl. A caller may allow a bounded number of hops, each
//   one shown to its check first; a hop to another origin drops Authorization, Cookie and
//   user info.
// - A header name or value that could split the request (CR, LF, NUL) refuses the call before
//   any connection is made. So does any option libcurl will not take as asked (a library older
//   than the one built against, a value it refuses): nothing goes out on weaker terms.
//
// The client never logs and throws nothing of its own (a handler's exception is carried past
// libcurl and rethrown to the caller); failures come back as a NetError whose kind tells "no
// reply at all" from "a reply whose body did not arrive whole" from "too large".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/https_url.hpp"
#include "core/part_file.hpp"
#include "core/result.hpp"
#include "net/line_reader.hpp"

namespace qd::net {

// Once per process, before any other thread starts (libcurl's global set-up). Calls after the
// first do nothing; a client calls it too, for programs such as tests that have no start-up.
void global_init();

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

inline constexpr std::uint64_t no_body_limit = std::numeric_limits<std::uint64_t>::max();

struct Request {
  std::string method = "GET";
  std::string url{};  // an https URL; anything else is refused unsent
  // Sent in this order. Accept-Encoding belongs to the client: a caller's is dropped.
  Headers headers{};
  // Sent as is when not empty (and always for POST, PUT and PATCH). Without a Content-Type
  // header none is sent.
  std::string body{};
  // The whole exchange, from resolving the name to the last byte of the body (0: none).
  std::chrono::milliseconds timeout{30000};
  // Decoded body bytes a reply may have; one more ends the call with TooLarge. Reading stops
  // there: at most max_body + 1 bytes are taken.
  std::uint64_t max_body = 4 * 1024 * 1024;
  // Redirects the client may follow itself; 0 hands a 3xx reply back as it is. With hops
  // allowed, a redirect past the last allowed hop ends with NetFailure::Redirect.
  int max_redirects = 0;
  // Shown each hop's target before it is requested; a failure ends the call with
  // NetFailure::Redirect and that message. Targets other than https never reach it.
  std::function<Result<void>(const Url& next)> check_hop{};
  // Plain http as well, for the one caller that relays a page's request without credentials (the
  // service proxy without a token). Never set it for a request that carries a secret.
  bool allow_plain_http = false;
  // Set by someone who no longer wants the reply (a stop, a cancelled download). It is looked at
  // before the call starts and at least every 100 ms while it runs, bytes arriving or not, so a
  // peer that has gone quiet holds the call only a moment after it is set. The call then fails
  // with `cancelled` set.
  std::shared_ptr<const std::atomic<bool>> cancel{};
};

struct ResponseHead {
  long status = 0;
  Headers headers;  // of the last response only, in the order received
  std::string url;  // the address that answered (after the hops taken)
};

struct Response : ResponseHead {
  std::string body;
};

enum class NetFailure {
  Refused,     // not sent: not an https URL, a header or method that could split the request, an
               // option libcurl would not take
  NoReply,     // no status at all: name, connection, proxy, TLS, or the time limit ran out first
  ReadFailed,  // a status came, then the body broke off (closed, reset, bad encoding, time limit)
  TooLarge,    // the decoded body passed max_body
  Redirect,    // a redirect past the allowed hops, to another scheme, or refused by check_hop
};

struct NetError {
  NetFailure kind;
  // For the log: what went wrong, in libcurl's words or the check's. No header or body text.
  std::string detail;
  long status = 0;  // the status that had arrived, when one had
  // The request's cancel flag ended the call; `kind` still tells whether a status had come
  // (ReadFailed) or not (NoReply).
  bool cancelled = false;
  // The call ended before any byte of the request went out: the name (or the proxy's) did not
  // resolve, the connection or the proxy's tunnel was refused, TLS failed, or the time ran out
  // while connecting. The host never saw the request, so there is nothing to look for there.
  // Never set once a redirect was followed: the first host did get the request.
  bool unsent = false;
  // The host the failing request was for (empty when the URL did not parse).
  std::string host{};
};

// "Could not reach <host>. Nothing was sent.": how a caller says an unsent request failed.
std::string unreached_message(const NetError& error);

template <class T>
using NetResult = std::expected<T, NetError>;

// How a streamed reply is handed over: the head once, then the body piece by piece. Either may
// answer Stop; the call then ends at once and successfully, with `stopped` set.
struct StreamHandler {
  std::function<Flow(const ResponseHead&)> on_head;  // may be empty
  std::function<Flow(std::string_view piece)> on_data;
};

struct StreamEnd {
  ResponseHead head;
  bool stopped = false;  // a handler answered Stop
};

struct FileDownloadEnd {
  StreamEnd end;
  // The errno of a write to the file that failed; the transfer was stopped there (stopped set).
  int write_error = 0;
};

// Options of a client, fixed for its lifetime.
struct NetOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Test seam only, never filled from the environment: "host:port:connect-host:connect-port"
  // entries as CURLOPT_CONNECT_TO takes them, so a test reaches a loopback fake under a real
  // host name with the name and certificate checks still made.
  std::vector<std::string> connect_to{};
};

class HttpsClient {
 public:
  explicit HttpsClient(NetOptions options = {});

  // The whole reply, its body within request.max_body.
  NetResult<Response> fetch(const Request& request) const;

  // The reply pushed to the handler as it arrives; request.max_body still applies.
  NetResult<StreamEnd> stream(const Request& request, const StreamHandler& handler) const;

  // A streamed reply cut into lines by `reader` (server-sent events). The reader's cap ends the
  // transfer like the end of data; after a transfer that ended by itself or at the cap,
  // reader.finish() has handed on the last partial line. A consumer's Stop gives stopped.
  NetResult<StreamEnd> stream_lines(const Request& request, const std::function<Flow(const ResponseHead&)>& on_head,
                                    LineReader& reader) const;

  // The body written to `file` as it arrives, in bounded chunks, so that memory stays the same
  // whatever the size. `observer` sees the head and then each piece before it is written (to
  // digest it, to check its first bytes); its Stop ends the call with stopped set and the rest
  // unwritten. A failed write stops the transfer too. Whatever ends the call, the file is left
  // to the caller, who commits or discards it.
  NetResult<FileDownloadEnd> download_to(const Request& request, const StreamHandler& observer, PartFile& file) const;

 private:
  NetOptions options_;
};

}  // namespace qd::net
