// A request that libcurl would not set up as asked is not sent: every option the client sets is
// refused in turn here, as a libcurl older than the one built against refuses an option it lacks
// (CURLOPT_PROTOCOLS_STR before 7.85) or any libcurl a value it will not take.
#include <curl/curl.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "net_fixture.hpp"

namespace {

// The option to refuse, and with what; -1 refuses none.
std::atomic<int> refused_option{-1};
std::atomic<CURLcode> refused_with{CURLE_UNKNOWN_OPTION};

using Setopt = CURLcode (*)(CURL*, CURLoption, ...);

Setopt libcurl_setopt() {
  static const auto real = reinterpret_cast<Setopt>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return real;
}

}  // namespace

// Defined in this program, this stands in for libcurl's curl_easy_setopt for the client linked
// into it. Every option but the refused one goes on to libcurl, read as the type its number
// range gives it (curl.h), so the other tests of this program run against libcurl as it is.
extern "C" CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  if (static_cast<int>(option) == refused_option.load()) return refused_with.load();
  const Setopt real = libcurl_setopt();
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = real(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(handle, option, va_arg(args, curl_off_t));
  } else {
    code = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

namespace qd::net::testing {
namespace {

struct Refusal {
  const char* name;
  CURLoption option;
  CURLcode code;
};

#define REFUSE(option, code) Refusal{#option, option, code}

// Every option of a GET with a cancel flag, SSL_CERT_FILE set and a connect-to entry: what the
// client's protocols, TLS checks, roots, redirects, time limits, body limit and cancel rest on,
// and the rest of the request as the client promises it.
const Refusal refusals[] = {
    REFUSE(CURLOPT_ERRORBUFFER, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION),
    REFUSE(CURLOPT_REDIR_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION),
    REFUSE(CURLOPT_URL, CURLE_OUT_OF_MEMORY),
    REFUSE(CURLOPT_FOLLOWLOCATION, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_NOSIGNAL, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_HTTP_VERSION, CURLE_UNSUPPORTED_PROTOCOL),
    REFUSE(CURLOPT_TIMEOUT_MS, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_CONNECTTIMEOUT_MS, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_SSLVERSION, CURLE_NOT_BUILT_IN),
    REFUSE(CURLOPT_SSL_VERIFYPEER, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_SSL_VERIFYHOST, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_PROXY_SSLVERSION, CURLE_NOT_BUILT_IN),
    REFUSE(CURLOPT_PROXY_SSL_VERIFYPEER, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_PROXY_SSL_VERIFYHOST, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_CAINFO, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_PROXY_CAINFO, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_ACCEPT_ENCODING, CURLE_NOT_BUILT_IN),
    REFUSE(CURLOPT_SUPPRESS_CONNECT_HEADERS, CURLE_UNKNOWN_OPTION),
    REFUSE(CURLOPT_USERAGENT, CURLE_OUT_OF_MEMORY),
    REFUSE(CURLOPT_CONNECT_TO, CURLE_UNKNOWN_OPTION),
    REFUSE(CURLOPT_HTTPHEADER, CURLE_OUT_OF_MEMORY),
    REFUSE(CURLOPT_HTTPGET, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_HEADERFUNCTION, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_HEADERDATA, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_WRITEFUNCTION, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_WRITEDATA, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_XFERINFOFUNCTION, CURLE_UNKNOWN_OPTION),
    REFUSE(CURLOPT_XFERINFODATA, CURLE_BAD_FUNCTION_ARGUMENT),
    REFUSE(CURLOPT_NOPROGRESS, CURLE_BAD_FUNCTION_ARGUMENT),
};

#undef REFUSE

class OptionRefusal : public NetTest {
 protected:
  void TearDown() override { refused_option = -1; }
};

TEST_F(OptionRefusal, ARequestWithARefusedOptionIsNotSent) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  fake->route("/t", test::FakeReply{200, {}, "fine"});
  const HttpsClient client = client_for(fake->port());
  Request request = get("/t");
  request.cancel = std::make_shared<std::atomic<bool>>(false);

  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::size_t seen = fake->request_count();
    refused_option = static_cast<int>(r.option);
    refused_with = r.code;
    const auto reply = client.fetch(request);
    refused_option = -1;
    EXPECT_EQ(fake->request_count(), seen) << "the fake saw the request";
    if (reply) {
      ADD_FAILURE() << "answered " << reply->status;
      continue;
    }
    EXPECT_EQ(reply.error().kind, NetFailure::Refused);
    EXPECT_EQ(reply.error().detail, std::string("libcurl refused ") + r.name +
                                        ", so the request was not sent: " + curl_easy_strerror(r.code));
    EXPECT_EQ(reply.error().host, api_host);
  }

  // Nothing refused, the same request goes out: the stand-in passes every option on.
  const std::size_t seen = fake->request_count();
  const auto reply = client.fetch(request);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->body, "fine");
  EXPECT_EQ(fake->request_count(), seen + 1);
}

}  // namespace
}  // namespace qd::net::testing
