#pragma once
// Temporary uploads: media bytes the console hands over as a data URL, written to a file of the
// cache folder so a platform's file field can be given a real path, and the records that later
// prove a path is one this process wrote.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "native_social/social_state.hpp"

namespace qd::social {

inline constexpr std::string_view upload_folder_prefix = "Quelmaris Social/Temporary Uploads/";
inline constexpr std::uint64_t max_upload_bytes = 52428800;
// A little more than the Base64 length of max_upload_bytes: longer payloads are refused unread.
inline constexpr std::size_t max_upload_payload_chars = 69905075;

// The canonical 8-4-4-4-12 form, hexadecimal digits of either case.
bool is_uuid_text(std::string_view text);

// The application cache folder (the user cache folder joined with the application id).
Result<std::filesystem::path> app_cache_dir();

// download: writes the data URL's bytes under the cache folder and returns the new upload id. The
// payload is strict Base64; a fault in it is answered with what it is and where.
Result<std::uint64_t> save_upload(NativeSocialState& state, const json& data);
// download_search: zero or one record.
Result<ordered_json> search_upload(NativeSocialState& state, const json& data);
// download_remove: deletes the file and keeps the record, marked as not existing.
Result<void> remove_upload(NativeSocialState& state, const json& data);

// Whether a file selection is exactly one path equal to a record that still exists. The caller
// holds the uploads lock.
bool is_owned_upload_selection(const std::map<std::uint64_t, UploadRecord>& uploads, const json& files);

}  // namespace qd::social
