#include "media_byok/outputs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/beneath.hpp"
#include "core/encoding.hpp"
#include "core/file_read.hpp"
#include "core/host.hpp"
#include "core/https_url.hpp"
#include "core/json_member.hpp"
#include "core/unique_fd.hpp"
#include "media_byok/adapter.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/store.hpp"

namespace qd::media {

namespace fs = std::filesystem;

OutputBytes::OutputBytes(OutputBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OutputBytes& OutputBytes::operator=(OutputBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

OutputBytes::~OutputBytes() { std::free(data_); }

bool OutputBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

char* OutputBytes::extend(std::size_t n) {
  if (n > capacity_ - size_) {
    // Doubling keeps appends cheap; realloc of a large block remaps pages instead of copying.
    std::size_t want = std::max<std::size_t>({capacity_ * 2, size_ + n, 64 * 1024});
    if (!reserve(want)) return nullptr;
  }
  return data_ + size_;
}

bool OutputBytes::append(std::string_view piece) {
  char* at = extend(piece.size());
  if (!at) return false;
  if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
  commit(piece.size());
  return true;
}

namespace {

bool at(std::string_view head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 fed piece by piece, so a fetched body is digested as it arrives and never read twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view piece) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) ctx_.reset();
  }
  std::optional<std::string> hex() {
    if (!ctx_) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md.data(), &n) != 1) return std::nullopt;
    return encode_hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx_;
};

Result<std::string> digest_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  auto hex = sha.hex();
  if (!hex) return fail(std::string(unsupported_file_message));
  return std::move(*hex);
}

}  // namespace

Result<MediaType> sniff_media_type(std::string_view head) {
  static constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (at(head, 0, png)) return MediaType{"png", "image"};
  if (at(head, 0, "\xff\xd8\xff")) return MediaType{"jpg", "image"};
  const bool long_enough = head.size() > 12;
  if (long_enough && at(head, 0, "RIFF") && at(head, 8, "WEBP")) return MediaType{"webp", "image"};
  if (long_enough && at(head, 4, "ftyp")) return MediaType{"mp4", "video"};
  if (long_enough && at(head, 0, "RIFF") && at(head, 8, "WAVE")) return MediaType{"wav", "audio"};
  if (at(head, 0, "ID3") || (head.size() >= 3 && byte(0) == 0xff && byte(1) >= 0xe0)) return MediaType{"mp3", "audio"};
  if (at(head, 0, "fLaC")) return MediaType{"flac", "audio"};
  if (at(head, 0, "OggS")) return MediaType{"ogg", "audio"};
  return fail(std::string(unsupported_file_message));
}

Result<OutputBytes> decode_inline_output(std::string_view text) {
  const auto bad = [] { return fail(std::string(invalid_encoding_message)); };
  const std::size_t capacity = base64_decoded_capacity(text.size());
  OutputBytes out;
  // An image of hundreds of megabytes may not fit: that is a bad reply, not the end of the process.
  if (!out.reserve(capacity + 1)) return bad();
  char* at = out.extend(capacity);
  if (!at) return bad();
  auto written = decode_base64_into(text, at);
  if (!written) return bad();
  out.commit(*written);
  return out;
}

namespace {

// The strings collect_output_urls gives, where they lie in the value.
std::vector<const std::string*> find_output_urls(const json& value, std::size_t limit) {
  std::vector<const std::string*> found;
  // A stack of its own rather than recursion: a provider's reply may nest arrays deeply.
  std::vector<const json*> pending{&value};
  while (!pending.empty() && found.size() < limit) {
    const json* v = pending.back();
    pending.pop_back();
    while (v && v->is_object()) v = member(*v, "url");
    if (!v) continue;
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (s.starts_with("https://")) found.push_back(&s);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> collect_output_urls(const json& value, std::size_t limit) {
  std::vector<std::string> found;
  for (const std::string* url : find_output_urls(value, limit)) found.push_back(*url);
  return found;
}

const ReplyShape& output_members_shape() {
  static const ReplyShape shape = [] {
    std::vector<ReplyShape::Member> members;
    members.push_back({"data", ReplyShape::array(max_items_per_source,
                                                 ReplyShape::object({{"b64_json", ReplyShape::text()},
                                                                     {"url", ReplyShape::text()}}))});
    for (const char* name : {"images", "image", "video", "audio", "audio_file", "output"})
      members.push_back({name, ReplyShape::urls(max_items_per_source)});
    return ReplyShape::object(std::move(members));
  }();
  return shape;
}

json output_members(json reply) {
  if (!reply.is_object()) return reply;
  json kept = json::object();
  for (const auto& m : output_members_shape().members())
    if (auto it = reply.find(m.name); it != reply.end()) kept[m.name] = std::move(*it);
  return kept;
}

std::vector<OutputItem> images_api_output_items(const json& result) {
  std::vector<OutputItem> items;
  const json* data = member(result, "data");
  if (!data || !data->is_array()) return items;
  const std::size_t examined = std::min(data->size(), max_items_per_source);
  for (std::size_t i = 0; i < examined; ++i) {
    const json& element = (*data)[i];
    if (const std::string* b64 = text_member(element, "b64_json"))
      items.push_back(OutputItem{OutputItem::Source::Base64, *b64, false});
    else if (const std::string* url = text_member(element, "url"))
      items.push_back(OutputItem{OutputItem::Source::Url, *url, false});
  }
  return items;
}

std::vector<OutputItem> output_urls_under(const json& result, std::initializer_list<const char*> members) {
  std::vector<OutputItem> items;
  // One bound for all the members together, not one each.
  std::size_t remaining = max_items_per_source;
  for (const char* name : members) {
    const json* value = member(result, name);
    if (!value || remaining == 0) continue;
    for (const std::string* url : find_output_urls(*value, remaining)) {
      items.push_back(OutputItem{OutputItem::Source::Url, *url, false});
      --remaining;
    }
  }
  return items;
}

Result<std::vector<OutputItem>> gather_output_items(const Job& job, const Profile& profile) {
  if (!job.result || job.result->is_null()) return fail(std::string(no_output_message));
  const ProviderAdapter* adapter = find_provider_adapter(profile.provider);
  if (!adapter) return fail(std::string(unsupported_adapter_message));
  TRY(std::vector<OutputItem> items, adapter->output_items(job, profile, *job.result));

  if (items.empty()) return fail(std::string(no_supported_output_message));
  std::stable_partition(items.begin(), items.end(),
                        [](const OutputItem& i) { return i.source == OutputItem::Source::Base64; });
  return items;
}

namespace {

// The first bytes sniff_media_type looks at; a longer head gives the same answer.
constexpr std::size_t sniffed_bytes = 32;

std::unexpected<std::string> write_failed(ReplaceStep step, int err) {
  return fail(private_write_message(ReplaceFailure{step, err}));
}

}  // namespace

Result<FetchedOutput> fetch_output(const net::NetOptions& net, std::string_view url,
                                   std::optional<std::string_view> authorization, int folder) {
  const net::HttpsClient client = media_http_agent(net);
  std::string current(url);
  int followed = 0;
  for (bool first = true;; first = false) {
    auto parsed = parse_url(current);
    if (!parsed) return fail(std::string(invalid_output_url_message));
    if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
        !parsed->password.empty())
      return fail(std::string(output_url_scheme_message));

    net::Request request = media_request("GET", parsed->href());
    request.max_body = max_output_bytes;
    // Only the address the provider named for this job sees the key; wherever it sends the
    // download next, same origin or not, gets no credentials from us.
    if (first && authorization) request.headers.push_back({"Authorization", std::string(*authorization)});

    auto part = PartFile::create(folder);
    if (!part) return write_failed(part.error().step, part.error().err);
    FetchedOutput out{std::move(*part), {}, {}};
    Sha256 sha;
    long status = 0;
    std::optional<std::string> location;
    std::string head_bytes;
    std::optional<Result<MediaType>> sniffed;
    bool announced_too_large = false;
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) {
      status = head.status;
      if (status >= 300 && status <= 399) {
        if (auto l = net::find_header(head.headers, "Location")) location = std::string(*l);
        return net::Flow::Stop;
      }
      if (status >= 400) return net::Flow::Stop;
      // Known to be past the limit before a byte of it has come: nothing is fetched or written.
      if (auto length = announced_body_length(head.headers); length && *length > max_output_bytes) {
        announced_too_large = true;
        return net::Flow::Stop;
      }
      return net::Flow::Continue;
    };
    handler.on_data = [&](std::string_view piece) {
      if (!sniffed) {
        head_bytes.append(piece.substr(0, sniffed_bytes - head_bytes.size()));
        // Known to be no media file: not a byte more is fetched or written.
        if (head_bytes.size() == sniffed_bytes) {
          sniffed = sniff_media_type(head_bytes);
          if (!*sniffed) return net::Flow::Stop;
        }
      }
      sha.update(piece);
      return net::Flow::Continue;
    };

    auto end = client.download_to(request, handler, out.file);
    if (!end) {
      const net::NetError& e = end.error();
      if (e.status >= 400) return fail(provider_call_error(e.status));
      if (e.kind == net::NetFailure::TooLarge) return fail(std::string(output_too_large_message));
      if (e.kind == net::NetFailure::ReadFailed) return fail(std::string(download_interrupted_message));
      if (e.unsent) return fail(net::unreached_message(e));
      return fail(provider_call_error(0));
    }
    if (status >= 400) return fail(provider_call_error(status));
    if (announced_too_large) return fail(std::string(output_too_large_message));
    if (status >= 300 && status <= 399) {
      if (!location) return fail(std::string(redirect_no_location_message));
      auto next = resolve_url(*parsed, *location);
      if (!next) return fail(std::string(invalid_redirect_message));
      if (followed >= max_output_redirects) return fail(std::string(too_many_redirects_message));
      ++followed;
      current = next->href();
      continue;
    }
    if (sniffed && !*sniffed) return std::unexpected(sniffed->error());
    if (end->write_error) return write_failed(ReplaceStep::Write, end->write_error);
    // A body shorter than the sniffed head is judged whole.
    if (!sniffed) sniffed = sniff_media_type(head_bytes);
    TRY(out.type, std::move(*sniffed));
    auto hex = sha.hex();
    if (!hex) return fail(std::string(download_interrupted_message));
    out.sha256_hex = std::move(*hex);
    return out;
  }
}

std::string output_file_name(std::size_t position, std::string_view sha256_hex, std::string_view extension) {
  return fmt::format("{:02}-{}.{}", position, sha256_hex, extension);
}

Result<void> download_outputs(Job& job, const Profile& profile, std::string_view key, const net::NetOptions& net) {
  TRY(std::vector<OutputItem> items, gather_output_items(job, profile));
  // The id names a folder: a receipt edited by hand must not point it anywhere else.
  TRY_VOID(check_uuid_id(job.request.id));
  TRY(fs::path workspace, resolve_workspace(job.workspace));
  TRY(MediaFolder folder, open_workspace_media_dir(workspace, {".quelmaris", "media-output", job.request.id}));
  const std::string authorization = provider_auth_header(profile.provider, key);

  std::vector<std::string> saved;
  saved.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const OutputItem& item = items[i];
    // An inline item is decoded from the stored reply, whose size is bounded already; a fetched
    // one streams to a file beside where it is to lie, so its size never shows in memory.
    std::optional<OutputBytes> decoded;
    std::optional<FetchedOutput> fetched;
    std::string sha256_hex;
    MediaType type;
    if (item.source == OutputItem::Source::Base64) {
      TRY(decoded, decode_inline_output(item.text));
      TRY(sha256_hex, digest_hex(decoded->view()));
      TRY(type, sniff_media_type(decoded->view()));
    } else {
      std::optional<std::string_view> auth;
      if (item.authenticated) auth = authorization;
      TRY(fetched, fetch_output(net, item.text, auth, folder.dir.get()));
      sha256_hex = fetched->sha256_hex;
      type = fetched->type;
    }
    const std::string name = output_file_name(i + 1, sha256_hex, type.extension);
    // A download takes minutes: the folder is looked up beneath the project again right before
    // each file goes in, so one swapped for a link meanwhile is refused rather than written
    // through. (A fetched file lies in the folder as it was opened at the start: renamed, not
    // written, within that same folder.)
    TRY(UniqueFd dir, reopen_media_dir(folder));
    if (!same_folder(dir.get(), folder.dir.get())) return fail(std::string(media_dir_moved_message));
    if (decoded) {
      TRY_VOID(write_private_atomic_at(dir.get(), name, decoded->view()));
    } else if (auto committed = fetched->file.commit(name, 0600, PartFile::Existing::Replace); !committed) {
      return fail(private_write_message(committed.error()));
    }
    saved.push_back((folder.path / name).string());
  }
  // Every file went into the folder that was made at the start; it must still be where the
  // receipt will say the files are, or the job is not done.
  TRY(UniqueFd now, reopen_media_dir(folder));
  if (!same_folder(now.get(), folder.dir.get())) return fail(std::string(media_dir_moved_message));
  job.files = std::move(saved);
  job.status = "completed";
  job.message.reset();
  job.result.reset();
  return {};
}

ordered_json write_output_info(const MediaOutputInfo& info) {
  ordered_json out = ordered_json::object();
  out["path"] = info.path;
  out["kind"] = std::string(info.kind);
  out["bytes"] = info.bytes;
  out["publishable"] = info.publishable;
  return out;
}

Result<MediaOutputInfo> media_output(AppHost& host, std::string_view window, std::string_view id, std::uint64_t index,
                                     bool open) {
  if (window != "main") return fail(std::string(output_outside_main_message));
  TRY_VOID(ensure_media_store_dirs());
  TRY(Job job, load_job(id));
  if (index >= job.files.size()) return fail(std::string(output_not_recorded_message));

  std::error_code ec;
  const fs::path file = fs::canonical(job.files[static_cast<std::size_t>(index)], ec);
  if (ec) return fail(std::string(output_gone_message));
  const auto outside = [] { return fail(std::string(output_outside_message)); };
  if (!check_uuid_id(job.request.id)) return outside();
  const fs::path workspace = fs::canonical(job.workspace, ec);
  if (ec) return outside();
  const fs::path folder = workspace / ".quelmaris" / "media-output" / job.request.id;
  if (file == folder || !path_inside(folder, file)) return outside();

  // Opened beneath the project folder with no link on the way, without waiting (no FIFO blocks
  // here): what is read is the file that was checked to lie in the job's folder.
  UniqueFd root(open_beneath(AT_FDCWD, workspace.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
  if (!root) return outside();
  const fs::path inner = file.lexically_relative(workspace);
  const int opened_fd = open_beneath(root.get(), inner.c_str(), small_file_open_flags, resolve_beneath_no_links);
  if (opened_fd < 0) {
    const int err = -opened_fd;
    if (err == ELOOP || err == EXDEV || err == ENOENT || err == ENOTDIR) return outside();
    return fail(std::string(output_open_failed_message));
  }
  UniqueFd fd(opened_fd);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(std::string(output_inspect_failed_message));
  if (!S_ISREG(opened.st_mode)) return outside();
  std::array<char, 32> head{};
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n < 0) return fail(std::string(output_header_failed_message));
  TRY(MediaType type, sniff_media_type(std::string_view(head.data(), static_cast<std::size_t>(n))));
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > max_output_bytes) return fail(std::string(preview_too_large_message));

  TRY_VOID(host.add_asset_scope_file(file));
  if (open) TRY_VOID(host.open_with_desktop(file.string()));

  MediaOutputInfo info;
  info.path = file.string();
  info.kind = type.kind;
  info.bytes = size;
  info.publishable =
      (type.extension == "png" || type.extension == "jpg" || type.extension == "mp4") && size <= max_publishable_bytes;
  return info;
}

}  // namespace qd::media
