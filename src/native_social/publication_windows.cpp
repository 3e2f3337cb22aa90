/*
 * Opens, finds and steers the windows used as publication tabs, and decides which URLs they may be
 * sent to. tabs_create checks and normalises a URL, opens a window and records its id and label in
 * state.tabs; later actions name the tabId, get the label from publication_window and ask the host
 * about that window. The table's lock covers just the lookup or insert, not the host calls.
 * Nothing here removes an entry when its window closes, so publication_window also asks the host
 * whether the window still exists.
 */
#include "native_social/publication_windows.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>

#include "build_config.hpp"
#include "core/https_url.hpp"

namespace qd::social {

namespace {

constexpr std::array<std::string_view, 11> kPlatformHosts = {
    "x.com",           "tiktok.com",       "www.tiktok.com", "facebook.com",    "www.facebook.com",   "m.facebook.com",
    "web.facebook.com", "instagram.com",   "www.instagram.com", "www.youtube.com", "studio.youtube.com"};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// An absent part and a curl error both give nullopt. curl allocates the text, so the holder frees
// it with curl_free once the copy is made.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, TextDeleter> held(raw);
  return std::string(raw);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const std::string& ostrel_host() {
  // Parsed once, on first use. An origin that does not parse leaves the host empty, which
  // is_approved_destination treats as no extra host.
  static const std::string host = [] {
    auto parsed = parse_url(build::ostrel_origin);
    return parsed && parsed->host ? *parsed->host : std::string();
  }();
  return host;
}

// The URL as curl re-serialises it: the address handed to the window is the one checked.
std::optional<std::string> normalized(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(url.get(), CURLUPART_URL);
}

Result<std::uint64_t> now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge number and spoil the tab ids built from
  // it.
  if (ms < 0) return fail("The system clock is set before 1970.");
  return static_cast<std::uint64_t>(ms);
}

std::string tab_label(std::uint64_t id) { return std::string(tab_label_prefix) + std::to_string(id); }

}  // namespace

bool is_approved_destination(std::string_view text) {
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and count as
  // control characters here.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme || lower(*scheme) != "https") return false;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_OPTIONS))
    return false;
  // CURLU_DEFAULT_PORT makes curl report 443 for an https URL that names no port, so leaving it
  // out and writing ":443" both pass, while ":8443" is refused.
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port || *port != "443") return false;
  auto host = part(url.get(), CURLUPART_HOST);
  if (!host) return false;
  const std::string name = lower(*host);
  for (auto approved : kPlatformHosts)
    if (name == approved) return true;
  // The emptiness test keeps an unusable origin from ever acting as an approved name.
  return !ostrel_host().empty() && name == ostrel_host();
}

Result<void> show_social_console(AppHost& host, bool focus) {
  const std::string label = "social-console";
  if (host.window_exists(label)) {
    // Without focus, an open console is left as it is; a missing one is opened either way.
    if (!focus) return {};
    if (!host.try_show_window(label)) return fail("Could not show the campaign worker window.");
    if (!host.try_focus_window(label)) return fail("Could not focus the campaign worker window.");
    return {};
  }
  if (!host.try_open_app_window(label, std::string(console_page), std::string(console_title), console_width,
                                console_height)) {
    // Another call may have opened it in the meantime; then it stands as asked.
    if (host.window_exists(label)) return show_social_console(host, focus);
    return fail("Could not open the campaign worker window.");
  }
  return {};
}

std::optional<std::uint64_t> requested_tab(const json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("tabId");
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  // JSON built in code may hold a non-negative number as signed, so 5 is accepted in both forms.
  // -1 is refused, as the conversion below would turn it into a huge id. The string "5" and the
  // float 5.0 were already refused above.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<std::uint64_t> tab_of(const json& data) {
  auto id = requested_tab(data);
  if (!id) return fail(std::string(tab_unknown_message));
  return *id;
}

Result<std::string> publication_window(AppHost& host, NativeSocialState& state, std::uint64_t tab_id) {
  std::string label;
  {
    TRY(auto tabs, state.tabs.lock());
    auto it = tabs->find(tab_id);
    if (it == tabs->end()) return fail(std::string(tab_unknown_message));
    // The label is copied so that the lock can be released before the host is asked.
    label = it->second;
  }
  if (!host.window_exists(label)) return fail(std::string(tab_closed_message));
  return label;
}

Result<ordered_json> tab_info(AppHost& host, NativeSocialState& state, std::uint64_t tab_id) {
  TRY(std::string label, publication_window(host, state, tab_id));
  auto url = host.window_url(label);
  // The window can close between the lookup and this call, so a missing URL is reported as a
  // closed window.
  if (!url) return fail(std::string(tab_closed_message));
  ordered_json out = ordered_json::object();
  out["id"] = tab_id;
  // A tab has a window of its own, so one id serves for both and can be passed back as tabId to
  // the window actions.
  out["windowId"] = tab_id;
  out["url"] = *url;
  out["active"] = host.window_focused(label).value_or(false);
  // A constant, not a measure of loading progress; callers cannot use it to wait for a page.
  out["status"] = "complete";
  return out;
}

Result<ordered_json> tabs_create(AppHost& host, NativeSocialState& state, const json& data) {
  const json* url = data.is_object() && data.contains("url") ? &data["url"] : nullptr;
  if (!url || !url->is_string()) return fail(std::string(missing_destination_message));
  const std::string& text = url->get_ref<const std::string&>();
  if (!is_approved_destination(text)) return fail(std::string(unapproved_create_message));
  TRY(std::uint64_t now, now_ms());
  // The counter keeps two calls within one millisecond apart: at 1700000000000 with the counter at
  // 4, they get ids ending in 004 and 005.
  const std::uint64_t id = now + state.next_id.fetch_add(1);
  auto target = normalized(text);
  if (!target) return fail("The destination could not be parsed.");
  const json* active = data.contains("active") ? &data["active"] : nullptr;
  RemoteWindowRequest opening;
  opening.label = tab_label(id);
  opening.url = *target;
  opening.title = std::string(tab_title);
  opening.width = tab_width;
  opening.height = tab_height;
  // Focus is the default: a missing or non-boolean "active" still gives true, and only an explicit
  // false opens the window without it.
  opening.focus = !active || !active->is_boolean() || active->get<bool>();
  // The tab is recorded after the window opened, so a failed open leaves no entry, and before
  // tab_info, which finds the label through the table.
  if (!host.try_open_remote_window(std::move(opening))) return fail("Could not open the publication window.");
  {
    TRY(auto tabs, state.tabs.lock());
    (*tabs)[id] = tab_label(id);
  }
  return tab_info(host, state, id);
}

Result<ordered_json> tabs_get(AppHost& host, NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, tab_of(data));
  return tab_info(host, state, id);
}

Result<ordered_json> tabs_update(AppHost& host, NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, tab_of(data));
  TRY(std::string label, publication_window(host, state, id));
  // tab_of succeeded, so data is known to be an object and find is valid. The URL is handled
  // before "active", so a refused destination returns before the window is shown or focused.
  if (auto url = data.find("url"); url != data.end() && url->is_string()) {
    const std::string& text = url->get_ref<const std::string&>();
    if (!is_approved_destination(text)) return fail(std::string(unapproved_update_message));
    auto target = normalized(text);
    if (!target) return fail("The destination could not be parsed.");
    if (!host.navigate_window(label, *target)) return fail("Could not navigate the publication window.");
  }
  // "active": false is no request to hide or unfocus; it changes nothing.
  if (auto active = data.find("active"); active != data.end() && active->is_boolean() && active->get<bool>()) {
    if (!host.try_show_window(label)) return fail("Could not show the publication window.");
    if (!host.try_focus_window(label)) return fail("Could not focus the publication window.");
  }
  return tab_info(host, state, id);
}

Result<ordered_json> tabs_list(AppHost& host, NativeSocialState& state) {
  std::vector<std::uint64_t> ids;
  {
    // tab_info takes this same lock, so the ids are collected first and the lock is released
    // before the loop that calls it.
    TRY(auto tabs, state.tabs.lock());
    for (const auto& [id, label] : *tabs) ids.push_back(id);
  }
  ordered_json out = ordered_json::array();
  // A tab whose window has closed makes tab_info fail and is left out of the list, without failing
  // the whole call.
  for (std::uint64_t id : ids)
    if (auto info = tab_info(host, state, id)) out.push_back(std::move(*info));
  return out;
}

Result<ordered_json> window_get(AppHost& host, NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, tab_of(data));
  TRY(std::string label, publication_window(host, state, id));
  // An unreadable minimised state counts as "normal", whereas an unreadable size below fails the
  // request.
  const bool minimized = host.window_minimized(label).value_or(false);
  auto size = host.window_inner_size(label);
  if (!size) return fail(std::string(tab_closed_message));
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["width"] = size->width;
  out["height"] = size->height;
  out["state"] = minimized ? "minimized" : "normal";
  return out;
}

Result<ordered_json> window_update(AppHost& host, NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, tab_of(data));
  TRY(std::string label, publication_window(host, state, id));
  if (!host.try_unminimize_window(label)) return fail("Could not restore the publication window.");
  // The size is fixed at 1280 by 900; width, height or state in the request are not read.
  // Restoring comes first, and if it fails no resize is tried.
  if (!host.resize_window(label, tab_width, tab_height)) return fail("Could not resize the publication window.");
  ordered_json out = ordered_json::object();
  out["id"] = id;
  return out;
}

}  // namespace qd::social
