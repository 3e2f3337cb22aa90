#pragma once
// Signing in to the Velm account inside a window of our own: an authorization-code grant with
// PKCE whose redirect never reaches the desktop, because the window's navigation filter takes it
// first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/https_client.hpp"

namespace qd {
class AppHost;
class Dispatcher;
class TaskPool;
}  // namespace qd

namespace qd::ecosystem {

inline constexpr std::string_view sso_client_id = "quelmaris-drelvaunt";
inline constexpr std::string_view sso_redirect_uri = "quelmaris-drelvaunt://auth/callback";
inline constexpr std::string_view sign_in_window_title = "Sign in to your Quelmaris account";
inline constexpr std::string_view sso_launch_path = "/api/browser-sso/launch";
inline constexpr std::string_view sign_in_start_failed_text = "Could not start a secure sign-in";
inline constexpr std::string_view sign_in_open_failed_text = "Could not open the sign-in window";
inline constexpr std::string_view sign_in_show_failed_text = "Could not show the sign-in window";
inline constexpr std::string_view sign_in_focus_failed_text = "Could not focus the sign-in window";
inline constexpr std::string_view sign_in_task_failed_text = "Sign-in task failed";
inline constexpr std::string_view exchange_failed_text = "Secure sign-in could not be completed. Start sign-in again.";
inline constexpr std::string_view exchange_invalid_text = "Invalid sign-in response";
inline constexpr std::string_view exchange_no_token_text = "Missing account token";
inline constexpr std::string_view account_changed_event = "ecosystem-account-changed";

inline constexpr double sign_in_width = 560, sign_in_height = 780;
inline constexpr double sign_in_min_width = 440, sign_in_min_height = 540;
inline constexpr std::chrono::seconds callback_age_limit{599};
inline constexpr std::size_t max_code_bytes = 255;
inline constexpr std::size_t max_token_bytes = 16383;
inline constexpr std::chrono::milliseconds exchange_timeout{30000};
// A token reply carries one token of under 16 KiB; a mebibyte is far beyond any honest one.
inline constexpr std::uint64_t exchange_max_body = 1024 * 1024;

struct SignInServices {
  net::NetOptions net{};
  // The monotonic clock; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  // Fills the buffer from the OS random source; false when it fails. Empty: getrandom.
  std::function<bool(std::span<unsigned char>)> random{};
  // Where the exchange runs; null: a thread of its own.
  TaskPool* pool = nullptr;
  // The token's userinfo check; empty: velm_get(client, token, "userinfo").
  std::function<Result<void>(const net::HttpsClient&, const std::string& token)> userinfo{};
};

// Registers ecosystem_sign_in (asynchronous) and keeps the services for the window's callbacks.
void register_sign_in_commands(Dispatcher& d, SignInServices services);

// 32 random bytes as URL-safe Base64 without padding (43 characters).
Result<std::string> random_url_token(const std::function<bool(std::span<unsigned char>)>& random = {});
// URL-safe Base64 of SHA-256 of the verifier, without padding.
std::string code_challenge(std::string_view verifier);
// application/x-www-form-urlencoded: '+' is a space, the last of repeated keys wins.
std::map<std::string, std::string> decode_form(std::string_view query);
std::string encode_form_component(std::string_view text);
// velm_sso_base() + "/authorize" with the six query pairs in their fixed order.
std::string authorize_url(std::string_view challenge, std::string_view state);

// true: the navigation may go ahead. Runs on the GTK thread.
bool sign_in_navigation_filter(AppHost& host, const std::string& url);
// Takes the pending sign-in for a valid callback and starts the exchange without waiting on it.
void handle_sign_in_callback(AppHost& host, const std::string& url);
// The blocking exchange; its outcome goes to `main` as "ecosystem-account-changed".
void sign_in_exchange_task(AppHost& host, std::string code, std::string verifier, std::uint64_t attempt);
// The sign-in window has been destroyed.
void sign_in_window_event_handler();

}  // namespace qd::ecosystem
