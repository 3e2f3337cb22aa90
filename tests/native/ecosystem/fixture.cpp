/*
 * Runs the commands under test against two HTTPS fakes on loopback. SetUp issues a certificate for
 * each real host name from one shared CA, makes the environment trust it, and routes port 443 of
 * each name to its fake. A test then fills `services` and calls a command. The first call
 * registers the commands, and call_as turns the dispatcher's callback into a blocking answer.
 * WindowHost records what the shell is asked for, under one mutex because handlers can run off the
 * test's thread.
 */
#include "fixture.hpp"

#include <future>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/uuid.hpp"
#include "ecosystem/account.hpp"
#include "support/files.hpp"

namespace qd::ecosystem::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// An origin that does not parse, or has no host, gives an empty string.
std::string host_of(const char* origin) {
  auto u = parse_url(origin);
  return u && u->host ? *u->host : std::string();
}
}  // namespace

std::string velm_host() { return host_of(build::account_origin); }
std::string tarsk_host() { return host_of(build::tarsk_origin); }

// Created on first use and kept until the process ends, so the certificates of every test chain to
// the same root.
const test::TestCa& trusted_ca() {
  static test::TestCa ca = test::TestCa::create().value();
  return ca;
}

// Only the exact value "1" counts. Otherwise SetUp and TearDown leave the keyring alone.
bool have_vault() {
  const char* v = std::getenv("QD_IN_SESSION");
  return v && std::string(v) == "1";
}

void WindowHost::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}
bool WindowHost::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}
// The request is recorded before the lookup, so closing an unknown label still appears in
// actions().
void WindowHost::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  actions_.push_back("close " + std::string(label));
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}
bool WindowHost::try_show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  actions_.push_back("show " + std::string(label));
  return windows_.find(label) != windows_.end();
}
bool WindowHost::try_focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  actions_.push_back("focus " + std::string(label));
  return windows_.find(label) != windows_.end();
}
// A label already present returns false and leaves no entry in opened().
bool WindowHost::try_open_remote_window(RemoteWindowRequest opening) {
  std::lock_guard lock(mutex_);
  if (windows_.count(opening.label)) return false;
  windows_[opening.label] = true;
  opened_.push_back(std::move(opening));
  return true;
}
// Puts a window in place without an entry in opened() or actions(), so a test can start with it
// there.
void WindowHost::add(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_[label] = true;
}
// Returns a copy made under the lock, so a test can walk it while handlers still append.
std::vector<RemoteWindowRequest> WindowHost::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> WindowHost::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}
std::vector<int> WindowHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

void EcosystemTest::SetUp() {
  ASSERT_TRUE(env_.trust_only(trusted_ca()));
  // Unset, so that values from the surrounding shell cannot decide a result.
  for (const char* name : {"QUELMARIS_V4_AGENT_DIR", "QUELMARIS_V4_PYTHON"}) env_.set(name, std::nullopt);
  auto velm = test::FakeHttps::start(trusted_ca().issue({velm_host()}).value());
  ASSERT_TRUE(velm) << velm.error();
  velm_ = std::move(*velm);
  auto tarsk = test::FakeHttps::start(trusted_ca().issue({tarsk_host()}).value());
  ASSERT_TRUE(tarsk) << tarsk.error();
  tarsk_ = std::move(*tarsk);
  net_.connect_timeout = 5s;
  net_.connect_to.push_back(velm_host() + ":443:127.0.0.1:" + std::to_string(velm_->port()));
  net_.connect_to.push_back(tarsk_host() + ":443:127.0.0.1:" + std::to_string(tarsk_->port()));
  // Handed over only after both mappings are in net_.
  services.net = net_;
  services.v4_default_root = env_.root() / "no-default-runtime";
  state_.settings = std::make_shared<SettingsSlot>();
  if (have_vault()) {
    ASSERT_TRUE(delete_velm_session());
  }
}

void EcosystemTest::TearDown() {
  if (have_vault()) (void)delete_velm_session();
}

void EcosystemTest::install() {
  if (installed_) return;
  installed_ = true;
  register_ecosystem_commands(dispatcher_, services);
}

CallContext EcosystemTest::main_caller() {
  CallContext ctx;
  ctx.app = &host_;
  ctx.state = &state_;
  ctx.window_label = "main";
  ctx.page_url = app_page;
  return ctx;
}

Reply EcosystemTest::call(std::string_view name, const json& args) { return call_as(name, args, main_caller()); }

Reply EcosystemTest::call_as(std::string_view name, const json& args, CallContext caller) {
  install();
  // The callback shares ownership of the promise, which therefore outlives an early return from
  // this function.
  auto reply = std::make_shared<std::promise<Reply>>();
  auto answered = reply->get_future();
  const bool handled = dispatcher_.invoke(name, args, std::move(caller), [reply](Reply r) { reply->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  if (!handled) return Reply::failure("not handled");
  if (answered.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << name << " never answered";
    // _Exit runs no destructors, so no cleanup can wait for the handler that is still stuck.
    std::_Exit(1);
  }
  return answered.get();
}

json EcosystemTest::ok(std::string_view name, const json& args) {
  Reply r = call(name, args);
  EXPECT_TRUE(r.ok) << name << ": " << r.message;
  return r.ok ? json::parse(r.json_text) : json();
}

std::string EcosystemTest::refused(std::string_view name, const json& args) {
  Reply r = call(name, args);
  EXPECT_FALSE(r.ok) << name << " answered " << r.json_text;
  return r.message;
}

// The lambda copies net_ when this is called, so call it after SetUp has added the mappings.
ProxyRequest EcosystemTest::direct_proxy() {
  return [net = net_](const std::string& method, const std::string& url, const std::optional<std::string>& token,
                      const std::optional<std::string>& body) -> Result<ProxyReply> {
    net::Request request;
    request.method = method;
    request.url = url;
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) request.body = *body;
    request.timeout = 10s;
    auto reply = net::HttpsClient(net).fetch(request);
    if (!reply) return fail("Service proxy could not reach the service");
    // A 404 is still a reply, with its first member false; only a request without a reply becomes
    // an error.
    return ProxyReply{reply->status >= 200 && reply->status < 300, reply->status, reply->body};
  };
}

std::size_t EcosystemTest::seen(const test::FakeHttps& fake, const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) {
    // Without a query find gives npos and the whole target is kept; "/a?x=1" counts as "/a".
    const std::string bare = r.target.substr(0, r.target.find('?'));
    n += bare == path;
  }
  return n;
}

fs::path EcosystemTest::data_dir() const { return env_.home() / ".local/share/io.quelmaris.drelvaunt"; }
fs::path EcosystemTest::runs_file() const { return data_dir() / "activity/runs.json"; }
void EcosystemTest::plant_runs(const std::string& text) { test::put_file(runs_file(), text); }

// An empty id asks for a fresh one, so two default receipts are never the same run.
LocalRun valid_run(std::string id, std::string status) {
  LocalRun r;
  r.id = id.empty() ? new_uuid_v4() : std::move(id);
  r.title = "Build the landing page";
  r.workspace = "/home/user/project";
  r.status = std::move(status);
  r.summary = "Working";
  return r;
}

// Passes through text to turn the ordered record into plain json, which sorts its keys.
json run_json(const LocalRun& run) { return json::parse(local_run_to_json(run).dump()); }

}  // namespace qd::ecosystem::testing
