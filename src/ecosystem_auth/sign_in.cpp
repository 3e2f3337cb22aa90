/*
 * Runs an authorization-code sign-in with PKCE in a window of the app. The command stores a
 * pending sign-in (state, verifier, start time, attempt number) and opens the authorize page; the
 * window's navigation filter catches the redirect and hands it to the callback handler, which
 * takes the pending record and starts the token exchange on a pool or a thread. The exchange
 * checks the token, stores the session and reports to the main window. Pending data and the
 * attempt counter have a mutex each, and a newer attempt silences whatever an older one still has
 * running.
 */
#include "ecosystem_auth/sign_in.hpp"

#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/encoding.hpp"
#include "core/host.hpp"
#include "core/https_url.hpp"
#include "core/json_record.hpp"
#include "core/task_pool.hpp"
#include "core/utf8_text.hpp"
#include "core/window_guard.hpp"
#include "ecosystem/account.hpp"
#include "ecosystem/commands.hpp"

namespace qd::ecosystem {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const SignInServices>& services_slot() {
  static std::shared_ptr<const SignInServices> s = std::make_shared<const SignInServices>();
  return s;
}
// Returns a shared copy of the pointer, so a sign-in already using these services keeps them alive
// even if a later registration replaces the slot.
std::shared_ptr<const SignInServices> services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

Clock::time_point now(const SignInServices& s) { return s.clock ? s.clock() : Clock::now(); }

// Each 3 bytes become four 6-bit characters, and a remainder of 1 or 2 bytes becomes 2 or 3
// characters with no padding. For 32 bytes, ten full groups give 40 characters and the last 2
// bytes give 3, so 43, which is also what the reserve computes: (32 * 4 + 2) / 3 = 43.
std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    const unsigned v = unsigned(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

bool os_random(std::span<unsigned char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at the first unfilled byte. Any other error fails the whole fill.
    const ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A "+" is a space in a form; the escapes are read after that, so "%2B" stays a plus.
std::string form_decode_component(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return percent_decode(spaced);
}

// Every pair in query order, repeats kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  // The text is split on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside
  // its value. Empty pieces are dropped and a piece without "=" gets an empty value: "a=1&&b"
  // gives (a, 1) and (b, "").
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(form_decode_component(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode_component(piece.substr(eq + 1)));
  }
  return out;
}

std::string velm_host() {
  auto u = parse_url(velm_sso_base());
  return u && u->host ? *u->host : std::string();
}

// The callback's query comes from the page, which may put any bytes in it. Only text goes on:
// the code is written into the exchange's JSON body, which holds UTF-8 alone, and no control
// character (C0, DEL or C1) belongs in a code or a state.
bool is_callback_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls are the two-byte sequences C2 80 to C2 9F. The text is already known to be valid
    // UTF-8, so the byte after C2 is at least 80 and only the upper bound needs testing; C2 A0
    // passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool is_callback(const Url& u) {
  return u.scheme == "quelmaris-drelvaunt" && u.host && *u.host == "auth" && u.path == "/callback";
}

// The other address that ends the sign-in: the launch page on the account host, when its query
// names our redirect URI. One matching pair is enough, even among repeated keys.
bool is_launch(const Url& u) {
  if (u.scheme != "https" || !u.host || *u.host != velm_host() || u.path != sso_launch_path) return false;
  for (const auto& [key, value] : form_pairs(u.query.value_or("")))
    if (key == "redirect_uri" && value == sso_redirect_uri) return true;
  return false;
}

void finish(AppHost& host, std::uint64_t attempt, const std::optional<std::string>& error) {
  SignInState& st = sign_in_state();
  {
    std::lock_guard lock(st.attempt_mutex);
    // A newer sign-in owns the window and the report by now, so an old attempt must neither close
    // that window nor announce its own outcome.
    if (st.attempt != attempt) return;
  }
  if (host.window_exists(sign_in_window_label)) host.close_window(sign_in_window_label);
  nlohmann::json payload = nlohmann::json::object();
  // A null "error" tells the main window that the sign-in succeeded.
  payload["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  host.emit(account_changed_event, std::move(payload), std::string("main"));
  (void)host.try_show_window("main");
  (void)host.try_focus_window("main");
}

// Trades the code and verifier for a token, proves the token with a userinfo call, and only then
// writes the session. Every failure before the write leaves the stored session as it was.
Result<void> exchange(const SignInServices& s, const std::string& code, const std::string& verifier,
                      std::uint64_t attempt) {
  nlohmann::json body = nlohmann::json::object();  // std::map underneath: keys in ascending order
  body["grant_type"] = "authorization_code";
  body["client_id"] = sso_client_id;
  body["redirect_uri"] = sso_redirect_uri;
  body["code"] = code;
  body["code_verifier"] = verifier;
  net::Request request;
  request.method = "POST";
  request.url = velm_sso_base() + "/token";
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "application/json"});
  request.body = body.dump();
  request.timeout = exchange_timeout;
  request.max_body = exchange_max_body;
  // No redirect is followed, so the code and verifier in the body go to the token address alone.
  request.max_redirects = 0;
  const net::HttpsClient client(s.net);
  auto reply = client.fetch(request);
  if (!reply) {
    // An oversized reply did arrive, so it is reported as an invalid response rather than as a
    // failed exchange.
    if (reply.error().kind == net::NetFailure::TooLarge) return fail(std::string(exchange_invalid_text));
    return fail(std::string(exchange_failed_text));
  }
  if (reply->status >= 400) return fail(std::string(exchange_failed_text));
  auto doc = parse_ordered_body(reply->body);
  if (!doc) return fail(std::string(exchange_invalid_text));
  if (!doc->is_object()) return fail(std::string(exchange_no_token_text));
  auto it = doc->find("access_token");
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().size() > max_token_bytes)
    return fail(std::string(exchange_no_token_text));
  const std::string token = it->get<std::string>();
  // The userinfo document is not kept: the call only proves the token works.
  if (s.userinfo) {
    TRY_VOID(s.userinfo(client, token));
  } else {
    TRY(auto identity, velm_get(client, token, "userinfo"));
    (void)identity;
  }
  SignInState& st = sign_in_state();
  // The lock is held across both the check and the write. Starting a sign-in raises the counter
  // under the same mutex, so no new attempt can slip in between and then have its session
  // overwritten by this one.
  std::lock_guard lock(st.attempt_mutex);
  if (st.attempt != attempt) return {};  // superseded: completion stays silent too
  TRY_VOID(write_velm_session(token));
  return {};
}

std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

// An existing sign-in window is only shown and focused: its attempt number, state and verifier
// stay valid. Otherwise a new attempt begins, and its pending record is stored before the window
// opens, because the navigation filter needs it as soon as the page redirects.
Result<CommandValue> sign_in_body(const Args& a) {
  TRY_VOID(require_main_window(a.context()));
  AppHost& host = a.app();
  const auto s = services();
  // Two calls at once must not both find no window and both open one.
  std::lock_guard open_lock(open_mutex());
  if (host.window_exists(sign_in_window_label)) {
    if (!host.try_show_window(sign_in_window_label)) return fail(std::string(sign_in_show_failed_text));
    if (!host.try_focus_window(sign_in_window_label)) return fail(std::string(sign_in_focus_failed_text));
    return nullptr;
  }
  SignInState& st = sign_in_state();
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(st.attempt_mutex);
    // Raising the counter makes any exchange still running for an earlier attempt stale.
    attempt = ++st.attempt;
  }
  TRY(auto state, random_url_token(s->random));
  TRY(auto verifier, random_url_token(s->random));
  const auto created = now(*s);
  // Built before the moves below, which empty the state and the verifier. The page sees only the
  // verifier's hash; the verifier itself is sent later with the code.
  const std::string url = authorize_url(code_challenge(verifier), state);
  {
    std::lock_guard lock(st.pending_mutex);
    st.pending = PendingSignIn{std::move(state), std::move(verifier), created, attempt};
  }
  RemoteWindowRequest window;
  window.label = std::string(sign_in_window_label);
  window.url = url;
  window.title = std::string(sign_in_window_title);
  window.width = sign_in_width;
  window.height = sign_in_height;
  window.min_width = sign_in_min_width;
  window.min_height = sign_in_min_height;
  window.center = true;
  // The filter answers true to allow a navigation and the hook takes the opposite answer, hence
  // the negation. The host is captured by reference and must outlive the window.
  window.on_navigate = [&host](const std::string& target) { return !sign_in_navigation_filter(host, target); };
  window.on_closed = [] { sign_in_window_event_handler(); };
  if (!host.try_open_remote_window(std::move(window))) return fail(std::string(sign_in_open_failed_text));
  return nullptr;
}

}  // namespace

void register_sign_in_commands(Dispatcher& d, SignInServices s) {
  {
    std::lock_guard lock(services_mutex());
    services_slot() = std::make_shared<const SignInServices>(std::move(s));
  }
  d.add(Command("ecosystem_sign_in", sign_in_body).failing_with(std::string(sign_in_task_failed_text)));
}

Result<std::string> random_url_token(const std::function<bool(std::span<unsigned char>)>& random) {
  std::array<unsigned char, 32> bytes{};
  const bool ok = random ? random(bytes) : os_random(bytes);
  if (!ok) return fail(std::string(sign_in_start_failed_text));
  return base64url(bytes.data(), bytes.size());
}

// The hash is taken over the verifier's 43 characters as sent, not over the 32 random bytes behind
// them, since the server hashes the text it receives.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

std::map<std::string, std::string> decode_form(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : form_pairs(query)) out[k] = std::move(v);
  return out;
}

std::string encode_form_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The unsigned cast keeps bytes of 0x80 and above from becoming negative indexes into the hex
    // table. As an example, "a b/c" becomes "a+b%2Fc".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string authorize_url(std::string_view challenge, std::string_view state) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", sso_client_id},       {"redirect_uri", sso_redirect_uri}, {"response_type", "code"},
      {"code_challenge_method", "S256"}, {"code_challenge", challenge},      {"state", state}};
  std::string url = velm_sso_base() + "/authorize";
  char sep = '?';
  for (const auto& [k, v] : pairs) {
    url += sep;
    url += encode_form_component(k);
    url += '=';
    url += encode_form_component(v);
    sep = '&';
  }
  return url;
}

bool sign_in_navigation_filter(AppHost& host, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // Both callback forms are stopped here whatever the handler decides, so a callback it ignores
  // does not load either. Unparsable addresses are stopped above; past this point only "about"
  // pages and https pages on the account host may load.
  if (is_callback(*parsed) || is_launch(*parsed)) {
    handle_sign_in_callback(host, url);
    return false;
  }
  if (parsed->scheme == "about") return true;
  return parsed->scheme == "https" && parsed->host && *parsed->host == velm_host();
}

void handle_sign_in_callback(AppHost& host, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return;
  auto query = decode_form(parsed->query.value_or(""));
  auto code = query.find("code");
  if (code == query.end() || code->second.empty() || code->second.size() > max_code_bytes ||
      !is_callback_text(code->second))
    return;
  auto state = query.find("state");
  if (state != query.end() && !is_callback_text(state->second)) return;
  const auto s = services();
  SignInState& st = sign_in_state();
  PendingSignIn taken;
  {
    std::lock_guard lock(st.pending_mutex);
    // A missing or different state leaves the pending sign-in in place, so a stray callback cannot
    // use up the one the real callback needs.
    if (!st.pending || state == query.end() || state->second != st.pending->state) return;
    // The cast drops fractions of a second: 599.9 seconds counts as 599 and is accepted, while 600
    // is refused.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now(*s) - st.pending->created);
    if (age > callback_age_limit) return;
    taken = std::move(*st.pending);
    // Cleared under the same lock that matched it, so a repeated callback finds nothing and one
    // sign-in starts at most one exchange.
    st.pending.reset();
  }
  // The task owns its copies of the code and verifier but only refers to the host, which must
  // outlive it, on the detached thread as well.
  auto task = [&host, code = std::move(code->second), verifier = std::move(taken.code_verifier),
               attempt = taken.attempt] { sign_in_exchange_task(host, code, verifier, attempt); };
  if (s->pool) {
    s->pool->post(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

void sign_in_exchange_task(AppHost& host, std::string code, std::string verifier, std::uint64_t attempt) {
  const auto s = services();
  auto outcome = exchange(*s, code, verifier, attempt);
  finish(host, attempt, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

void sign_in_window_event_handler() {
  SignInState& st = sign_in_state();
  std::lock_guard lock(st.pending_mutex);
  // With the window gone, a late callback finds nothing to match. An exchange already started took
  // its own data and still runs to its end.
  st.pending.reset();
}

}  // namespace qd::ecosystem
