/*
 * Builds the sign-in answer in layers and returns at the first layer that settles it: whether the
 * CLI is there, what its stored session holds, then, only when asked, what the account service
 * replies. Every early return still carries usable service URLs, because they are filled in before
 * the first test. The token is sent to the address in api_url, so a URL from the session is taken
 * only after checked_api_url has compared its host. A check that fails or cannot be read leaves
 * the local answer standing; only a 401 or 403 withdraws it.
 */
#include "quelmaris_cli/auth_status.hpp"

#include <sys/stat.h>

#include "build_config.hpp"
#include "core/https_url.hpp"
#include "core/text_cut.hpp"
#include "core/utf8_text.hpp"
#include "quelmaris_cli/service_proxy.hpp"
#include "quelmaris_cli/session_files.hpp"

namespace qd::cli {

namespace {

// Caps the account reply at 10,485,760 bytes.
constexpr std::size_t account_max_body = 10 * 1024 * 1024;

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The session's service URL when its account address stays on the Tarsk host itself.
std::string checked_api_url(const std::string& normalized, const std::string& fallback) {
  // The test covers the address that will be requested, base and path together, not the base
  // alone.
  const std::string account = normalized + std::string(subscription_path);
  if (!is_token_service_url(account)) return fallback;
  std::string_view rest = trim_white_space(account);
  // The path alone is longer than the eight characters dropped here, so this cannot run past the
  // end. That they are the scheme rests on is_token_service_url having accepted the address.
  rest.remove_prefix(std::string_view("https://").size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (!same_ascii_case_insensitive(authority, build::tarsk_host)) return fallback;
  return normalized;
}

bool flag(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing key, a null, the number 1 or the text "true" all count as false; only a JSON true
  // grants the flag.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string logged_in_message(const std::optional<std::string>& email) {
  return "Logged in as " + email.value_or("Quelmaris user");
}

}  // namespace

ordered_json write_auth_status(const AuthStatus& s) {
  // An absent value is written as null rather than left out, so the object has the same keys in
  // every answer.
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["cliInstalled"] = s.cli_installed;
  out["hasToken"] = s.has_token;
  out["authenticated"] = s.authenticated;
  out["email"] = opt(s.email);
  out["userId"] = opt(s.user_id);
  out["plan"] = opt(s.plan);
  out["isAdmin"] = s.is_admin;
  out["isMasterAdmin"] = s.is_master_admin;
  out["apiUrl"] = s.api_url;
  out["modelsApiUrl"] = s.models_api_url;
  out["message"] = s.message;
  return out;
}

AuthStatus auth_status_task_failed(std::string_view description) {
  AuthStatus s;
  s.api_url = build::tarsk_origin;
  s.models_api_url = build::api_origin;
  s.message = "Auth check task failed to complete: " + std::string(description);
  return s;
}

AuthStatus cli_auth_status(bool verify, const std::optional<std::string>& cli_path, CliDetectionCache& cache,
                           const AuthCheckSettings& settings) {
  const std::string tarsk = settings.tarsk_base_url.empty() ? std::string(build::tarsk_origin) : settings.tarsk_base_url;
  const std::string api = settings.api_base_url.empty() ? std::string(build::api_origin) : settings.api_base_url;
  AuthStatus s;
  const std::string_view chosen = cli_path ? trim_white_space(*cli_path) : std::string_view();
  // A blank path counts as none given and falls through to detection.
  if (!chosen.empty()) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as installed and a folder does not.
    s.cli_installed = ::stat(std::string(chosen).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  } else {
    s.cli_installed = cache.detect().has_value();
  }

  const auto session = read_cli_config();
  s.api_url = tarsk;
  s.models_api_url = api;
  std::optional<std::string> token, email, user_id, session_plan;
  if (session) {
    if (auto url = first_string_field(*session, {"apiUrl", "api_url"}))
      s.api_url = checked_api_url(normalize_base_url(*url, tarsk), tarsk);
    if (auto url = first_string_field(*session, {"modelsApiUrl", "models_api_url"}))
      s.models_api_url = normalize_base_url(*url, api);
    token = session_token(*session);
    email = first_string_field(*session, {"email"});
    // The session's own top-level fields win; user_string_field is asked only when they yield
    // nothing.
    if (!email) email = user_string_field(*session, {"email"});
    user_id = first_string_field(*session, {"userId", "user_id", "id"});
    if (!user_id) user_id = user_string_field(*session, {"id", "userId", "user_id"});
    if (auto sub = session->find("subscription"); session->is_object() && sub != session->end())
      session_plan = first_string_field(*sub, {"plan"});
    if (!session_plan) session_plan = first_string_field(*session, {"plan"});
  }

  // A missing CLI outranks a missing token, so has_token stays false here even when the session
  // holds one.
  if (!s.cli_installed) {
    s.message = "Quelmaris CLI not found. Install from: " + std::string(build::cli_download_page_url);
    return s;
  }
  if (!token) {
    s.message = "Sign in to Tarsk in Settings to use the V3 agent. Your Velm account is connected separately.";
    return s;
  }
  s.has_token = true;
  // Holding a token is enough at this point; only the service's refusal below takes it back.
  s.authenticated = true;
  s.email = email;
  s.user_id = user_id;
  s.plan = session_plan;
  s.message = logged_in_message(email);
  if (!verify) return s;

  // Parsed once: what is checked is what is requested. Redirects are never followed.
  auto url = parse_url(s.api_url + std::string(subscription_path));
  if (!url) return s;
  net::Request request;
  request.url = url->href();
  request.timeout = settings.timeout;
  request.max_body = account_max_body;
  request.headers = {{"Authorization", "Bearer " + *token},
                     {"Cookie", std::string(auth_cookie_name) + "=" + *token},
                     {"Accept", "application/json"}};
  auto reply = net::HttpsClient(settings.net).fetch(request);
  // Stays 0 when no HTTP status was obtained, as after a failed connection.
  long status = 0;
  std::string body;
  if (reply) {
    status = reply->status;
    body = std::move(reply->body);
  } else if (reply.error().kind == net::NetFailure::TooLarge || reply.error().kind == net::NetFailure::ReadFailed) {
    // The status did arrive, so a 401 whose body broke off still counts as a refusal. A 200 in the
    // same state has no JSON to read and keeps the local answer.
    status = reply.error().status;  // the body counts as empty
  }
  if (status == 401 || status == 403) {
    // Only authenticated is reset; has_token, email and plan go on describing the stored session.
    s.authenticated = false;
    s.message = "Your Tarsk session expired or was rejected. Sign in again in Settings.";
    return s;
  }
  // No answer, a 404 or a 503 says nothing about the token, so the user stays signed in.
  if (status == 0 || status >= 400) return s;
  auto parsed = is_valid_utf8(body) ? parse_json_strict(body) : Result<json>(fail("not UTF-8"));
  if (!parsed || !parsed->is_object()) return s;
  const json& doc = *parsed;
  auto sub = doc.find("subscription");
  if (sub == doc.end() || !sub->is_object()) return s;
  // The service's plan replaces the stored one only when it is a string; a null or missing plan
  // keeps what the session said.
  if (auto plan = sub->find("plan"); plan != sub->end() && plan->is_string()) s.plan = plan->get<std::string>();
  // The admin flags come from the service alone, so an unverified answer has both false.
  s.is_admin = flag(*sub, "isAdmin");
  s.is_master_admin = flag(*sub, "isMasterAdmin");
  return s;
}

std::optional<std::string> quelmaris_auth_token() {
  auto session = read_cli_config();
  if (!session) return std::nullopt;
  return session_token(*session);
}

}  // namespace qd::cli
