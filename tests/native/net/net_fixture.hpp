#pragma once
// What the client tests share: one test root per binary, certificates it issued, fakes on
// loopback reached under real names, and an environment with only the variables a test sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/https_client.hpp"
#include "support/fake_https.hpp"
#include "support/temp_env.hpp"
#include "support/test_ca.hpp"

namespace qd::net::testing {

inline const test::TestCa& trusted_ca() {
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

inline const test::TestCa& untrusted_ca() {
  static test::TestCa ca = test::TestCa::create("Nobody trusts this CA").value();
  return ca;
}

inline const char* const api_host = "api.ostrel.example";
inline const char* const cdn_host = "cdn.ostrel.example";

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file_ = env_.root() / "ca.pem";
    ASSERT_TRUE(env_.trust_only(trusted_ca()));
  }

  // A fake serving a certificate of the trusted root for both test names.
  std::unique_ptr<test::FakeHttps> start_fake() { return start_fake(trusted_ca().issue({api_host, cdn_host}).value()); }
  std::unique_ptr<test::FakeHttps> start_fake(const test::Certificate& cert) {
    auto fake = test::FakeHttps::start(cert);
    EXPECT_TRUE(fake) << fake.error();
    return fake ? std::move(*fake) : nullptr;
  }

  // A client that reaches `port` on loopback for both names, as if they resolved there.
  static HttpsClient client_for(std::uint16_t port) {
    NetOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    for (const char* host : {api_host, cdn_host})
      options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
    return HttpsClient(options);
  }

  static Request get(std::string path) {
    Request r;
    r.url = std::string("https://") + api_host + path;
    r.timeout = std::chrono::seconds(10);
    return r;
  }

  test::TempEnv env_;
  std::filesystem::path ca_file_;
};

}  // namespace qd::net::testing
