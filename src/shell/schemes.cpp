// GTK adapters for the packed-file scheme and the local-file scheme "asset".
#include <unistd.h>

#include <cerrno>

#include "shell/asset_file.hpp"
#include "shell/internal.hpp"
#include "shell/packed_scheme.hpp"

// An input stream over one byte range of an open file, so that a seek in a long video is served
// without reading the file whole.
struct QdRangeStream {
  // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
  // parent, and the casts below rely on that.
  GInputStream parent;
  // Owned by the stream once set; -1 means there is none.
  int fd;
  // Absolute offset in the file of the next byte, not an offset within the range.
  guint64 pos;
  guint64 remaining;
};
struct QdRangeStreamClass {
  GInputStreamClass parent_class;
};

// Generates the type function and the parent class pointer, and expects the class_init and init
// functions below under exactly these names.
G_DEFINE_TYPE(QdRangeStream, qd_range_stream, G_TYPE_INPUT_STREAM)

static gssize qd_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<QdRangeStream*>(stream);
  // Zero tells GIO the stream has ended, which here means the range is used up or the descriptor
  // is closed.
  if (self->remaining == 0 || self->fd < 0) return 0;
  // Caps the read at the range's end: with 100 bytes remaining, a request for 4096 reads at most
  // 100.
  gsize want = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->pos));
    // A signal interrupted the call before any data was read, so the same read is repeated instead
    // of failing the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), g_strerror(errno));
      return -1;
    }
    self->pos += static_cast<guint64>(n);
    self->remaining -= static_cast<guint64>(n);
    if (n == 0) self->remaining = 0;  // the file shrank under us
    return n;
  }
}

// Resetting the descriptor to -1 keeps finalize from closing the same number again, which by then
// might belong to another open file.
static gboolean qd_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QdRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

// Covers a descriptor still open when the last reference goes. The parent's finalize has to run
// last, since it tears down the instance.
static void qd_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QdRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  G_OBJECT_CLASS(qd_range_stream_parent_class)->finalize(object);
}

static void qd_range_stream_class_init(QdRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qd_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = qd_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = qd_range_stream_close;
}

// GObject zero-fills new instances, and 0 is a valid descriptor, so "none" has to be written
// explicitly.
static void qd_range_stream_init(QdRangeStream* self) {
  self->fd = -1;
  self->pos = 0;
  self->remaining = 0;
}

namespace qd::shell {

namespace {

// Common last step of both schemes. The response holds its own reference to the body, so callers
// may drop theirs on return while WebKit is still reading.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body, gint64 length,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(body, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  Holder<SoupMessageHeaders, soup_message_headers_unref> h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [k, v] : headers) {
    // WebKit keeps the content type as a property of the response, apart from the header list, so
    // it is set in both places.
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), v.c_str());
    soup_message_headers_append(h.get(), k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), h.release());  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKit reads the body after this function returns, so the text moves to a heap string owned by
// the GBytes and is deleted with its last reference. This also avoids copying the body's bytes
// into GLib memory.
void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  BytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  finish(request, status, reason, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())), headers);
}

void on_packed_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the app context registers this scheme, so every requester is on the app's own origin.
  HttpResponse r = packed_scheme_handler(*impl->config.assets, impl->config.csp, uri ? uri : "", app_origin);
  finish_bytes(request, r.status, r.status == 200 ? "OK" : "Internal Server Error", std::move(r.body), r.headers);
}

// The file was found and opened on a worker thread; the answer is given here, on the main thread.
void answer_asset(WebKitURISchemeRequest* request, std::expected<AssetFile, AssetRefusal>& file) {
  // Added before the outcome is looked at, so refusals carry it too and a page on the app's origin
  // can read their status.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", std::string(app_origin)}};
  if (!file) {
    headers.emplace_back("Content-Type", "text/plain");
    if (file.error() == AssetRefusal::Forbidden) finish_bytes(request, 403, "Forbidden", "forbidden", headers);
    else finish_bytes(request, 404, "Not Found", "not found", headers);
    return;
  }
  std::string type = asset_content_type(file->path);
  headers.emplace_back("Content-Type", type);
  const auto size = file->size;
  // Covers the whole file unless a valid Range header narrows it below.
  ByteRange range{0, size};
  int status = 200;
  const char* reason = "OK";
  // Only media types look at the Range header; for other types it is ignored and the full file
  // goes out with status 200.
  if (is_audio_or_video(type)) {
    headers.emplace_back("Accept-Ranges", "bytes");
    SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
    if (range_header) {
      if (auto r = parse_range(range_header, size)) {
        range = *r;
        status = 206;
        reason = "Partial Content";
        // The header's end is inclusive, hence the minus one: start 500 and length 500 in a
        // 1000-byte file give "bytes 500-999/1000".
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                  std::to_string(range.start + range.length - 1) + "/" +
                                                  std::to_string(size));
      } else {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        finish_bytes(request, 416, "Range Not Satisfiable", "", headers);
        return;
      }
    }
  }
  // The length of the part being sent, not of the file; it must agree with the stream's remaining
  // count and the length given to finish.
  headers.emplace_back("Content-Length", std::to_string(range.length));
  GPtr<QdRangeStream> stream(reinterpret_cast<QdRangeStream*>(g_object_new(qd_range_stream_get_type(), nullptr)));
  // Ownership of the descriptor passes to the stream here, which closes it when it is closed or
  // finalized.
  stream->fd = file->fd.release();
  stream->pos = range.start;
  stream->remaining = range.length;
  finish(request, status, reason, G_INPUT_STREAM(stream.get()), static_cast<gint64>(range.length), headers);
}

// Travels with the task between threads without a lock: the worker writes file before returning
// the task, and the main thread reads it only in the completion callback.
struct AssetLookup {
  Shell::Impl* impl;
  std::string path;
  std::expected<AssetFile, AssetRefusal> file = std::unexpected(AssetRefusal::NotFound);
};

// Finding and opening the file waits on the disk, so it runs on GLib's worker threads; GTask
// brings the answer back to the main context, where WebKit takes it.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // The path is copied out of the request here on the main thread, so the worker needs only the
  // lookup and never touches WebKit objects.
  auto* lookup = new AssetLookup{static_cast<Shell::Impl*>(data), asset_path_from_request(raw ? raw : "")};
  // The task keeps a reference to the request as its source object, so the request is still alive
  // when the callback answers it.
  GPtr<GTask> task(g_task_new(request, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer) {
                             auto* found = static_cast<AssetLookup*>(g_task_get_task_data(G_TASK(result)));
                             answer_asset(WEBKIT_URI_SCHEME_REQUEST(source), found->file);
                           },
                           nullptr));
  g_task_set_task_data(task.get(), lookup, +[](gpointer p) { delete static_cast<AssetLookup*>(p); });
  // The task holds a reference of its own until its answer has run.
  g_task_run_in_thread(task.get(), +[](GTask* t, gpointer, gpointer task_data, GCancellable*) {
    auto* job = static_cast<AssetLookup*>(task_data);
    // An exception must not unwind into GLib's C code, so a failed lookup is turned into an
    // ordinary "not found" answer.
    try {
      job->file = open_allowed_asset(job->path, [impl = job->impl](const std::string& p) { return impl->asset_allowed(p); });
    } catch (...) {
      job->file = std::unexpected(AssetRefusal::NotFound);
    }
    // The boolean only signals completion; the real outcome, refusals included, is in the task
    // data.
    g_task_return_boolean(t, TRUE);
  });
}

}  // namespace

// Membership is an exact text comparison against resolved paths, so the caller must pass the path
// in that same canonical form.
bool Shell::Impl::asset_allowed(const std::string& path) {
  // Paths allowed since the last lookup are resolved here, on a worker, outside the lock the GTK
  // thread takes to allow one. A lookup running beside this one may resolve the same paths again;
  // either way each is in the set before its lookup checks it.
  std::vector<AssetToResolve> pending;
  {
    std::lock_guard lock(assets_mutex);
    if (assets_to_resolve.empty()) return allowed_assets.contains(path);
    // Copied, not moved out: if the list were emptied here, a lookup on another worker could find
    // nothing pending and refuse a path that is not in the set yet.
    pending = assets_to_resolve;
  }
  std::vector<std::string> resolved;
  resolved.reserve(pending.size());
  for (const auto& p : pending) {
    std::error_code ec;
    // Accepts a path whose last parts do not exist. If resolving fails, the path is kept as it was
    // given.
    auto canonical = std::filesystem::weakly_canonical(p.path, ec);
    resolved.push_back(ec ? p.path.string() : canonical.string());
  }
  std::lock_guard lock(assets_mutex);
  for (auto& r : resolved) allowed_assets.insert(std::move(r));
  // Relies on the list being in ascending seq order. If 4 and 5 were copied and 6 was added while
  // the lock was free, done is 5 and entry 6 stays for the next lookup.
  const std::uint64_t done = pending.back().seq;
  std::erase_if(assets_to_resolve, [done](const AssetToResolve& p) { return p.seq <= done; });
  return allowed_assets.contains(path);
}

// Both handlers receive this object as a raw pointer with no destroy callback, so it must outlive
// any request the context can still deliver.
void Shell::Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context);
  for (std::string_view scheme : {packed_scheme, asset_scheme}) {
    // WebKit's C functions need a null-terminated name, which a string_view does not promise.
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(app_context, std::string(packed_scheme).c_str(), on_packed_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(app_context, std::string(asset_scheme).c_str(), on_asset_request, this,
                                         nullptr);
}

}  // namespace qd::shell
