/*
 * Writes media from a data URL to a new file, records it in the shared uploads map, and answers
 * lookups, deletions and ownership tests from those records. save_upload checks the name, the
 * header and the sizes before it touches the disk, and adds the record once the file is complete,
 * so a returned id stands for a finished write. Lookup and removal find the record by that id
 * under the uploads lock. Removal clears the exists flag, after which is_owned_upload_selection no
 * longer accepts the path on the strength of that record.
 */
#include "native_social/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace qd::social {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kHeaders = {"data:video/mp4;base64", "data:image/png;base64",
                                                      "data:image/jpeg;base64"};
constexpr std::array<std::string_view, 3> kExtensions = {".mp4", ".png", ".jpg"};

bool one_of(std::string_view text, const auto& options) {
  for (auto o : options)
    if (o == text) return true;
  return false;
}

// An upload id as the console sends it: a JSON number that is a non-negative integer.
Result<std::uint64_t> upload_id(const json& data) {
  // The sign is tested before the conversion, since -1 read as unsigned would become
  // 18446744073709551615. A number such as 3.0 is stored as floating point and is refused.
  if (data.is_object())
    if (auto it = data.find("id"); it != data.end() && it->is_number_integer() &&
                                   (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      return it->get<std::uint64_t>();
  return fail("Invalid upload id.");
}

std::string errno_text() { return os_error_text(errno); }

// Owner-only: the media of a post not yet published is no other local user's to read.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of overwriting it. That failure returns at
  // once, before the unlink below, which would otherwise delete a file this call did not create.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text());
  Result<void> done{};
  // write may take fewer bytes than offered: of 10 bytes with 4 written, the next round offers the
  // remaining 6. An EINTR retries the same bytes; another error fails done, which ends the loop.
  while (done && !bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EINTR) done = fail(errno_text());
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (done && ::fsync(fd.get()) != 0) done = fail(errno_text());
  if (done) {
    // Closing is checked as well, because some file systems report a failed write only then.
    if (const int rc = fd.reset(); rc != 0) done = fail(os_error_text(rc));
  }
  // A partial file would look like a finished upload to whoever lists the folder.
  if (!done) ::unlink(path.c_str());
  return done;
}

// The console is told which fault of its Base64 stopped the upload, and where.
Result<std::string> decode_payload(std::string_view text) {
  auto bytes = decode_base64(text);
  if (bytes) return std::move(*bytes);
  const Base64Error& e = bytes.error();
  switch (e.fault) {
    case Base64Fault::Length: return fail(fmt::format("Invalid Base64 length {}: not a multiple of 4.", text.size()));
    case Base64Fault::Padding: return fail(fmt::format("Invalid Base64 padding at offset {}.", e.offset));
    case Base64Fault::Symbol:
      return fail(fmt::format("Invalid Base64 symbol {} at offset {}.", static_cast<unsigned>(e.symbol), e.offset));
    case Base64Fault::LastSymbol: break;
  }
  return fail(fmt::format("Invalid last Base64 symbol at offset {}.", e.offset));
}

}  // namespace

ordered_json upload_record_json(const UploadRecord& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["filename"] = r.filename;
  out["fileSize"] = r.file_size;
  out["exists"] = r.exists;
  out["state"] = "complete";
  out["danger"] = "safe";
  out["byExtensionId"] = "quelmaris-native-social";
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

Result<fs::path> app_cache_dir() { return qd::app_cache_dir(); }

Result<std::uint64_t> save_upload(NativeSocialState& state, const json& data) {
  // contains comes first because operator[] on a const object must not be given a missing key.
  const json* filename = data.is_object() && data.contains("filename") ? &data["filename"] : nullptr;
  if (!filename || !filename->is_string()) return fail("Missing upload name.");
  const std::string& name = filename->get_ref<const std::string&>();
  if (!name.starts_with(upload_folder_prefix)) return fail("Invalid upload directory.");
  const std::string_view rest = std::string_view(name).substr(upload_folder_prefix.size());
  // 40 is 36 characters of UUID plus a 4-character extension. As a UUID holds just hexadecimal
  // digits and dashes, the name cannot carry a slash or ".." that would lead out of the upload
  // folder.
  if (rest.size() != 40 || !is_uuid_text(rest.substr(0, 36)) || !one_of(rest.substr(36), kExtensions))
    return fail("Invalid temporary upload name.");

  const json* url = data.contains("url") ? &data["url"] : nullptr;
  if (!url || !url->is_string()) return fail("Missing approved bytes.");
  const std::string_view text = url->get_ref<const std::string&>();
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return fail("Invalid media bytes.");
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = text.substr(comma + 1);
  if (!one_of(header, kHeaders) || payload.size() >= max_upload_payload_chars)
    return fail("Unsupported upload size or type.");
  TRY(std::string bytes, decode_payload(payload));
  // The length limit on the text is slightly loose: 69905072 characters pass it and can decode to
  // 52428804 bytes, 4 over the maximum, so the exact size is tested here.
  if (bytes.empty() || bytes.size() > max_upload_bytes) return fail("Invalid media size.");

  TRY(fs::path cache, app_cache_dir());
  const fs::path path = cache / name;
  if (!path.has_parent_path()) return fail("Invalid upload path.");
  TRY_VOID(create_private_directories(path.parent_path()));
  TRY_VOID(write_new_file(path, bytes));

  UploadRecord record;
  // fetch_add returns the value before the addition, so the first id is 1, not 0.
  record.id = state.next_id.fetch_add(1) + 1;
  record.filename = path.string();
  record.file_size = bytes.size();
  // Locked after the disk work, so a slow write does not hold up other users of the map.
  TRY(auto uploads, state.uploads.lock());
  (*uploads)[record.id] = record;
  return record.id;
}

Result<ordered_json> search_upload(NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, upload_id(data));
  TRY(auto uploads, state.uploads.lock());
  ordered_json out = ordered_json::array();
  // An unknown id gives an empty array, not an error; a removed upload is still found, with exists
  // false.
  if (auto it = uploads->find(id); it != uploads->end()) out.push_back(upload_record_json(it->second));
  return out;
}

Result<void> remove_upload(NativeSocialState& state, const json& data) {
  TRY(std::uint64_t id, upload_id(data));
  // Held across the delete, so an ownership test sees the file either there or gone.
  TRY(auto uploads, state.uploads.lock());
  auto it = uploads->find(id);
  if (it == uploads->end()) return fail("Unknown temporary upload.");
  if (!it->second.exists) return {};
  // A file someone else deleted already is as removed as one deleted here.
  if (::unlink(it->second.filename.c_str()) != 0 && errno != ENOENT) return fail(errno_text());
  // Reached when the file is gone. After any other unlink error the flag stays true, so the
  // removal can be tried again.
  it->second.exists = false;
  return {};
}

bool is_owned_upload_selection(const std::map<std::uint64_t, UploadRecord>& uploads, const json& files) {
  if (!files.is_array() || files.size() != 1) return false;
  // Paths are compared as exact JSON strings, so a different spelling of the same path, or an
  // entry that is not a string, does not match.
  for (const auto& [id, record] : uploads)
    if (record.exists && files[0] == json(record.filename)) return true;
  return false;
}

}  // namespace qd::social
