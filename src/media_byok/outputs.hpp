#pragma once
// Taking a finished job's outputs out of the provider's reply, fetching or decoding them,
// checking that each is a real image, video or audio file and saving it in the project under a
// name made from its content; and the look at one saved output that a preview needs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/part_file.hpp"
#include "core/result.hpp"
#include "media_byok/records.hpp"
#include "media_byok/reply_reader.hpp"
#include "net/https_client.hpp"

namespace qd {
class AppHost;
}

namespace qd::media {

inline constexpr std::uint64_t max_output_bytes = 268'435'456;      // 256 MiB
inline constexpr std::uint64_t max_publishable_bytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t max_items_per_source = 8;
inline constexpr int max_output_redirects = 4;

inline constexpr std::string_view no_output_message = "Provider has not returned an output";
inline constexpr std::string_view missing_video_id_message = "Missing video ID";
inline constexpr std::string_view no_supported_output_message = "Provider completed without a supported media output";
inline constexpr std::string_view invalid_encoding_message = "Provider returned invalid image encoding";
inline constexpr std::string_view unsupported_file_message = "Provider output is not a supported image, video or audio file";
inline constexpr std::string_view invalid_output_url_message = "Invalid output URL";
inline constexpr std::string_view output_url_scheme_message = "Output URL must use HTTPS without embedded credentials";
inline constexpr std::string_view redirect_no_location_message = "Output redirect has no destination";
inline constexpr std::string_view invalid_redirect_message = "Invalid output redirect";
inline constexpr std::string_view too_many_redirects_message = "Provider output redirected too many times";
inline constexpr std::string_view download_interrupted_message =
    "Output download interrupted; refresh to retry the download";
inline constexpr std::string_view output_too_large_message = "Output exceeds the 256 MiB file limit";

inline constexpr std::string_view output_outside_main_message = "Review outputs in Drelvaunt.";
inline constexpr std::string_view output_not_recorded_message = "This output is not recorded in the job receipt";
inline constexpr std::string_view output_gone_message = "The saved output is no longer available";
inline constexpr std::string_view output_outside_message = "Output is outside the job's media directory";
inline constexpr std::string_view output_open_failed_message = "Cannot open the saved output";
inline constexpr std::string_view output_header_failed_message = "Cannot read output header";
inline constexpr std::string_view output_inspect_failed_message = "Cannot inspect the output";
inline constexpr std::string_view preview_too_large_message = "Output exceeds the preview size limit";

struct MediaType {
  std::string_view extension;  // "png", "jpg", "webp", "mp4", "wav", "mp3", "flac", "ogg"
  std::string_view kind;       // "image", "video", "audio"
  bool operator==(const MediaType&) const = default;
};

// By the file's first bytes alone; the name a provider gave it is never trusted.
Result<MediaType> sniff_media_type(std::string_view head);

// Every "https://" string found in the value, in order, up to `limit`: objects stand for their
// "url" member, arrays for their elements; everything else is passed over.
std::vector<std::string> collect_output_urls(const json& value, std::size_t limit = max_items_per_source);

// The members of a finished reply that outputs are taken from, for every adapter: "data" (its
// first 8 elements' "b64_json" and "url"), the URLs under "images", "image", "video", "audio",
// "audio_file" and "output". Nothing else of a reply is kept for the download.
const ReplyShape& output_members_shape();
// A reply read with a shape that holds output_members_shape, reduced to those members. A reply
// that is not an object stays as it is (no output is found in it).
json output_members(json reply);

struct OutputItem {
  enum class Source { Base64, Url };
  Source source = Source::Url;
  // The Base64 text or the URL. Text taken from the job's stored result is that result's own
  // string, not a copy: an inline image is large, and is decoded from where it lies.
  std::string_view text;
  bool authenticated = false;
  // Holds text made here rather than found in the result (a video's content URL).
  std::shared_ptr<const std::string> made{};
  bool operator==(const OutputItem& other) const {
    return source == other.source && text == other.text && authenticated == other.authenticated;
  }
};

// The items of a finished job in the order they are saved: Base64 ones first. They view the
// job's stored result, so the job must outlive them with its result unchanged.
Result<std::vector<OutputItem>> gather_output_items(const Job& job, const Profile& profile);

// One output's bytes, grown with realloc: a large block grows in place or is moved by the
// kernel's page remapping, so a 256 MiB body never sits in memory twice while it arrives.
class OutputBytes {
 public:
  OutputBytes() = default;
  OutputBytes(OutputBytes&& other) noexcept;
  OutputBytes& operator=(OutputBytes&& other) noexcept;
  OutputBytes(const OutputBytes&) = delete;
  OutputBytes& operator=(const OutputBytes&) = delete;
  ~OutputBytes();

  // False when memory ran out.
  bool reserve(std::size_t capacity);
  bool append(std::string_view piece);
  // Room for n more bytes at the end, to be filled and then committed.
  char* extend(std::size_t n);
  void commit(std::size_t n) { size_ += n; }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// An output given inline in a reply, as strict Base64 (core/encoding), decoded into memory that
// may run out: "Provider returned invalid image encoding" for any fault, and when it does.
Result<OutputBytes> decode_inline_output(std::string_view text);

// One fetched output: written to a private file beside where it is to lie, its SHA-256 taken
// and its first bytes checked while it arrived. Not yet under its name: see PartFile::commit.
struct FetchedOutput {
  PartFile file;
  std::string sha256_hex;
  MediaType type;
};

// GETs the URL, following at most four redirects itself; `authorization` goes on the first
// request only, never to a redirect target. The body goes to a PartFile in the folder open at
// `folder`, never into memory; a body whose first bytes are no media file is refused as soon
// as they have come. On a failure nothing is left in the folder.
Result<FetchedOutput> fetch_output(const net::NetOptions& net, std::string_view url,
                                   std::optional<std::string_view> authorization, int folder);

// "NN-<sha256 hex>.<extension>", NN the position from 1 with at least two digits.
std::string output_file_name(std::size_t position, std::string_view sha256_hex, std::string_view extension);

// Saves every output of the job's stored result in the project's
// `.quelmaris/media-output/<request id>` and marks the job completed. On a failure the job is
// left as it was (files already saved stay on disk), so a later call repeats the download.
Result<void> download_outputs(Job& job, const Profile& profile, std::string_view key, const net::NetOptions& net);

struct MediaOutputInfo {
  std::string path;
  std::string_view kind;
  std::uint64_t bytes = 0;
  bool publishable = false;
};
ordered_json write_output_info(const MediaOutputInfo& info);

// The saved output at `index` of the job's files, checked to be a regular file inside the job's
// output folder and a media file; allowed into the page's asset scope and, with `open`, handed
// to the desktop opener. `window` is the caller's label: only `main` is served.
Result<MediaOutputInfo> media_output(AppHost& host, std::string_view window, std::string_view id, std::uint64_t index,
                                     bool open);

}  // namespace qd::media
