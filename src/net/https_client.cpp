#include "net/https_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/app_info.hpp"
#include "net/redirect.hpp"

namespace qd::net {

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one entry; false when libcurl could not allocate it.
bool append(Slist& list, const std::string& entry) {
  curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default: return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

NetError refused(std::string detail) { return NetError{NetFailure::Refused, std::move(detail), 0}; }

// Refuses what could split the request or smuggle a second one: a value with CR, LF or NUL,
// a name or method that is not a plain token.
Result<void> check_request_text(const Request& request) {
  if (!is_token(request.method)) return fail("request method is not a token");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return fail("header name is not a token");
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(fmt::format("header {} holds CR, LF or NUL", h.name));
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one request of a chain met. Filled from libcurl's callbacks.
struct Exchange {
  const Request* request = nullptr;
  const StreamHandler* handler = nullptr;
  bool follow_redirects = false;  // a 3xx with a Location ends this exchange as a hop

  ResponseHead head;
  bool head_done = false;  // the final (non-1xx) header block has ended
  bool hop = false;        // ended early: a redirect to follow
  bool stopped = false;    // a handler answered Stop
  bool too_large = false;
  bool cancelled = false;  // the request's cancel flag was found set
  std::uint64_t received = 0;
  std::exception_ptr thrown;  // a handler's exception, carried past libcurl's C frames
};

// Runs one of the caller's handlers inside a libcurl callback, which must not throw: whether the
// transfer goes on (a handler that asks to stop, or throws, ends it; what it threw is kept for
// the caller).
template <class Call>
bool goes_on(Exchange& ex, Call&& call) {
  try {
    if (call() == Flow::Stop) {
      ex.stopped = true;
      return false;
    }
    return true;
  } catch (...) {
    ex.thrown = std::current_exception();
    return false;
  }
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Trailers of a chunked body come through here too; they are no part of the head.
  if (ex.head_done) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each status line opens a new block: an interim 1xx reply's headers are dropped.
    ex.head.headers.clear();
    ex.head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
      ex.head.status = status;
    }
    return n;
  }
  if (trim(line).empty()) {
    if (ex.head.status < 200) return n;
    ex.head_done = true;
    if (ex.follow_redirects && detail::is_redirect(ex.head.status) && find_header(ex.head.headers, "Location")) {
      ex.hop = true;
      return 0;  // the hop's body is of no use; end this exchange here
    }
    if (ex.handler->on_head && !goes_on(ex, [&] { return ex.handler->on_head(ex.head); })) return 0;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex.head.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex.hop || ex.stopped) return 0;
  // Counted after decoding: libcurl hands this callback the decoded bytes.
  if (n > ex.request->max_body - ex.received) {
    ex.too_large = true;
    return 0;
  }
  ex.received += n;
  if (!goes_on(ex, [&] { return ex.handler->on_data(std::string_view(data, n)); })) return 0;
  return n;
}

// libcurl calls this after every wait of the transfer, bytes arriving or not, which is what lets
// a cancel end a transfer that is waiting on a silent peer; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (!ex.request->cancel || !ex.request->cancel->load()) return 0;
  ex.cancelled = true;
  return 1;
}

bool cancel_set(const Request& request) { return request.cancel && request.cancel->load(); }

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// How long a transfer may sit in one wait for its socket. curl_easy_perform waits up to a second
// at a time, and only between waits does libcurl call the progress callback: a cancel would take
// up to a second and more to be seen while the peer sends nothing.
constexpr int wait_slice_ms = 100;

// One transfer, run the way curl_easy_perform runs it (a multi handle of its own, waiting on the
// socket, then letting libcurl work), with shorter waits.
CURLcode run_transfer(CURL* easy) {
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode m = curl_multi_perform(multi.get(), &running);
    if (m == CURLM_OK && running == 0) {
      int left = 0;
      const CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      // Ended without a word of how: not a transfer that succeeded.
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (m == CURLM_OK) m = curl_multi_poll(multi.get(), nullptr, 0, wait_slice_ms, nullptr);
    if (m != CURLM_OK) {
      result = m == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (detail::same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string unreached_message(const NetError& error) {
  return fmt::format("Could not reach {}. Nothing was sent.", error.host.empty() ? "the service" : error.host);
}

HttpsClient::HttpsClient(NetOptions options) : options_(std::move(options)) { global_init(); }

namespace {

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error_text;
  bool unsent = false;
};

// Failures of the connection stage: libcurl writes the request only on a connection that is up
// (through the proxy's tunnel, past the TLS handshake), so none of these saw a byte of it leave.
// A time limit is left out: it may run out while the request is on its way.
bool fails_before_sending(CURLcode code, long tunnel_status) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY: return true;
    default: break;
  }
  // A proxy that answers CONNECT with anything but 2xx (it could not resolve or reach the host,
  // or will not) ends the call as a receive error; the request itself never went through it.
  return tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299);
}

// Sets a handle's options and keeps the first that libcurl refused.
class HandleSetup {
 public:
  explicit HandleSetup(CURL* handle) : handle_(handle) {}

  template <class Value>
  void set(CURLoption option, const char* name, Value value) {
    if (refusal_) return;
    const CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK)
      refusal_ = fmt::format("libcurl refused {}, so the request was not sent: {}", name, curl_easy_strerror(code));
  }

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  CURL* handle_;
  std::optional<std::string> refusal_;
};

NetError no_reply(std::string detail) { return NetError{NetFailure::NoReply, std::move(detail), 0}; }

// One request of a chain on a fresh easy handle.
NetResult<Outcome> perform(const detail::Hop& hop, const NetOptions& options, Exchange& ex) {
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(no_reply("libcurl could not make a handle"));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};

  Slist headers;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& header : hop.headers) {
    if (detail::same_name(header.name, "Accept-Encoding")) continue;
    has_content_type = has_content_type || detail::same_name(header.name, "Content-Type");
    has_expect = has_expect || detail::same_name(header.name, "Expect");
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    std::string entry = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(headers, entry)) return std::unexpected(no_reply("out of memory for headers"));
  }
  const bool sends_body =
      !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  // libcurl would add a form content type of its own and wait for "100 Continue" on large bodies.
  if (sends_body && !has_content_type && !append(headers, "Content-Type:"))
    return std::unexpected(no_reply("out of memory for headers"));
  if (!has_expect && !append(headers, "Expect:")) return std::unexpected(no_reply("out of memory for headers"));

  Slist connect_to;
  for (const auto& entry : options.connect_to)
    if (!append(connect_to, entry)) return std::unexpected(no_reply("out of memory for connect-to"));

  Url target = hop.url;
  target.fragment.reset();
  const std::string url_text = target.href();
  const std::string user_agent = fmt::format("quelmaris-drelvaunt/{}", app_version_text);

  // Every option is checked: the client's limits and checks rest on them (protocols, TLS
  // verification, roots, redirects, time limits, where the body goes and is counted), so a request
  // that libcurl would not set up as asked (a library too old for an option, a value it refuses)
  // is not sent at all.
  HandleSetup setup(h);
#define QD_SET(option, value) setup.set(option, #option, value)
  QD_SET(CURLOPT_ERRORBUFFER, error_buffer);
  QD_SET(CURLOPT_URL, url_text.c_str());
  QD_SET(CURLOPT_PROTOCOLS_STR, ex.request->allow_plain_http ? "http,https" : "https");
  QD_SET(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  QD_SET(CURLOPT_FOLLOWLOCATION, 0L);
  QD_SET(CURLOPT_NOSIGNAL, 1L);
  QD_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  QD_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(ex.request->timeout.count()));
  QD_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  QD_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  QD_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  QD_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  // An HTTPS proxy is held to the same TLS rules as the server behind it.
  QD_SET(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  QD_SET(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  QD_SET(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl itself never looks at SSL_CERT_FILE; read at each call, so a changed value counts.
  // The proxy has a CA option of its own, which would otherwise stay at the system bundle.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    QD_SET(CURLOPT_CAINFO, bundle);
    QD_SET(CURLOPT_PROXY_CAINFO, bundle);
  }
  QD_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
  QD_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  QD_SET(CURLOPT_USERAGENT, user_agent.c_str());
  if (connect_to) QD_SET(CURLOPT_CONNECT_TO, connect_to.get());
  if (headers) QD_SET(CURLOPT_HTTPHEADER, headers.get());

  if (hop.method == "HEAD") {
    QD_SET(CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !sends_body) {
    QD_SET(CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.method != "POST") QD_SET(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (sends_body) {
      QD_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      QD_SET(CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  QD_SET(CURLOPT_HEADERFUNCTION, &on_header_line);
  QD_SET(CURLOPT_HEADERDATA, &ex);
  QD_SET(CURLOPT_WRITEFUNCTION, &on_body);
  QD_SET(CURLOPT_WRITEDATA, &ex);
  if (ex.request->cancel) {
    QD_SET(CURLOPT_XFERINFOFUNCTION, &on_progress);
    QD_SET(CURLOPT_XFERINFODATA, &ex);
    QD_SET(CURLOPT_NOPROGRESS, 0L);
  }

#undef QD_SET
  if (setup.refusal()) {
    NetError error = refused(*setup.refusal());
    error.host = hop.url.host.value_or("");
    return std::unexpected(std::move(error));
  }

  Outcome out;
  out.code = run_transfer(h);
  out.error_text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(out.code));
  long tunnel_status = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel_status) != CURLE_OK) tunnel_status = 0;
  out.unsent = out.code != CURLE_OK && !ex.head_done && fails_before_sending(out.code, tunnel_status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) ex.head.url = effective;
  return out;
}

}  // namespace

NetResult<StreamEnd> HttpsClient::stream(const Request& request, const StreamHandler& handler) const {
  if (auto checked = check_request_text(request); !checked) return std::unexpected(refused(checked.error()));
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(refused("the URL does not parse: " + url.error()));
  if (url->scheme != "https" && !(request.allow_plain_http && url->scheme == "http"))
    return std::unexpected(refused("only https URLs are fetched"));
  if (!url->host || url->host->empty()) return std::unexpected(refused("the URL has no host"));
  if (!handler.on_data) return std::unexpected(refused("no body consumer"));

  detail::Hop hop{std::move(*url), request.method, request.headers, request.body};
  for (int hops_taken = 0;; ++hops_taken) {
    // Cancelled before this hop went out: nothing is sent.
    if (cancel_set(request)) return std::unexpected(NetError{NetFailure::NoReply, "cancelled before sending", 0, true});
    Exchange ex;
    ex.request = &request;
    ex.handler = &handler;
    ex.follow_redirects = request.max_redirects > 0;
    auto done = perform(hop, options_, ex);
    if (ex.thrown) std::rethrow_exception(ex.thrown);
    if (!done) return std::unexpected(std::move(done).error());
    const long status = ex.head_done ? ex.head.status : 0;
    if (ex.cancelled) {
      const NetFailure kind = ex.head_done ? NetFailure::ReadFailed : NetFailure::NoReply;
      return std::unexpected(NetError{kind, "cancelled", status, true});
    }

    if (ex.hop) {
      if (hops_taken >= request.max_redirects)
        return std::unexpected(NetError{NetFailure::Redirect, "too many redirects", status});
      auto next = detail::next_hop(hop, status, *find_header(ex.head.headers, "Location"));
      if (!next) return std::unexpected(next.error());
      if (request.check_hop) {
        if (auto allowed = request.check_hop(next->url); !allowed)
          return std::unexpected(NetError{NetFailure::Redirect, allowed.error(), status});
      }
      hop = std::move(*next);
      continue;
    }
    if (ex.stopped) return StreamEnd{std::move(ex.head), true};
    if (ex.too_large) return std::unexpected(NetError{NetFailure::TooLarge, "the body passed its limit", status});
    if (done->code == CURLE_OK && ex.head_done) return StreamEnd{std::move(ex.head), false};
    if (done->code == CURLE_OK) return std::unexpected(NetError{NetFailure::NoReply, "no response head", 0});
    // Whether a status had come decides between "no reply" and "the body broke off".
    const NetFailure kind = ex.head_done ? NetFailure::ReadFailed : NetFailure::NoReply;
    NetError error{kind, done->error_text, status};
    error.unsent = done->unsent && hops_taken == 0;
    error.host = hop.url.host.value_or("");
    return std::unexpected(std::move(error));
  }
}

NetResult<Response> HttpsClient::fetch(const Request& request) const {
  Response response;
  StreamHandler handler;
  handler.on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return Flow::Continue;
  };
  TRY(StreamEnd end, stream(request, handler));
  static_cast<ResponseHead&>(response) = std::move(end.head);
  return response;
}

NetResult<StreamEnd> HttpsClient::stream_lines(const Request& request,
                                               const std::function<Flow(const ResponseHead&)>& on_head,
                                               LineReader& reader) const {
  bool head_stopped = false;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    if (!on_head || on_head(head) == Flow::Continue) return Flow::Continue;
    head_stopped = true;
    return Flow::Stop;
  };
  handler.on_data = [&](std::string_view piece) { return reader.feed(piece); };
  TRY(StreamEnd end, stream(request, handler));
  if (head_stopped || reader.stopped_by_consumer()) {
    end.stopped = true;
    return end;
  }
  // Ended by itself or at the reader's cap: both are the end of data to the consumer.
  reader.finish();
  end.stopped = reader.stopped_by_consumer();
  return end;
}

namespace {

// Bytes gathered before one write to the file: few system calls, a fixed and small footprint.
constexpr std::size_t file_write_chunk = 256 * 1024;

}  // namespace

NetResult<FileDownloadEnd> HttpsClient::download_to(const Request& request, const StreamHandler& observer,
                                                    PartFile& file) const {
  FileDownloadEnd out;
  std::string pending;
  pending.reserve(file_write_chunk);
  const auto flush = [&] {
    if (!pending.empty() && out.write_error == 0) out.write_error = file.write(pending);
    pending.clear();
    return out.write_error == 0;
  };
  StreamHandler handler;
  handler.on_head = observer.on_head;
  handler.on_data = [&](std::string_view piece) {
    if (observer.on_data && observer.on_data(piece) == Flow::Stop) return Flow::Stop;
    if (pending.size() + piece.size() > file_write_chunk && !flush()) return Flow::Stop;
    if (piece.size() >= file_write_chunk) {
      out.write_error = file.write(piece);
      return out.write_error == 0 ? Flow::Continue : Flow::Stop;
    }
    pending.append(piece);
    return Flow::Continue;
  };
  TRY(out.end, stream(request, handler));
  // A body the observer stopped is unwanted; one that ended by itself is written out whole.
  if (!out.end.stopped && !flush()) out.end.stopped = true;
  return out;
}

}  // namespace qd::net
