// libcurl's entry points, with libcurl opened on the first call rather than at start-up. The
// library and what it brings with it (two TLS stacks, LDAP, SASL, SSH, RTMP) cost every start of
// the program about 15 ms of loading and 50 ms of processor time, although most starts reach the
// network late or not at all. The package names libcurl4 among its dependencies, since the linker
// no longer records it.
//
// These are the functions of libcurl's own interface under their own names, so the code that uses
// libcurl is written as usual. Where the library cannot be opened, every call fails the way libcurl
// reports a failure (a null handle, CURLE_FAILED_INIT), and the log says why once.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would stand in for the definitions here
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>
#include <mutex>
#include <string>

#include "core/log.hpp"

namespace {

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library, opened once; null when it cannot be opened or lacks an entry point. Never closed:
// its TLS stacks do not unload cleanly.
const Curl* library() {
  static std::once_flag once;
  static Curl curl;
  static const Curl* loaded = nullptr;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      qd::log_line(std::string("libcurl could not be opened: ") + (why ? why : "unknown error"));
      return;
    }
    bool complete = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn) {
        qd::log_line(std::string("libcurl lacks ") + name);
        complete = false;
      }
    };
    sym(curl.global_init, "curl_global_init");
    sym(curl.easy_init, "curl_easy_init");
    sym(curl.easy_cleanup, "curl_easy_cleanup");
    sym(curl.easy_setopt, "curl_easy_setopt");
    sym(curl.easy_getinfo, "curl_easy_getinfo");
    sym(curl.easy_strerror, "curl_easy_strerror");
    sym(curl.slist_append, "curl_slist_append");
    sym(curl.slist_free_all, "curl_slist_free_all");
    sym(curl.multi_init, "curl_multi_init");
    sym(curl.multi_cleanup, "curl_multi_cleanup");
    sym(curl.multi_add_handle, "curl_multi_add_handle");
    sym(curl.multi_remove_handle, "curl_multi_remove_handle");
    sym(curl.multi_perform, "curl_multi_perform");
    sym(curl.multi_poll, "curl_multi_poll");
    sym(curl.multi_info_read, "curl_multi_info_read");
    sym(curl.url, "curl_url");
    sym(curl.url_cleanup, "curl_url_cleanup");
    sym(curl.url_set, "curl_url_set");
    sym(curl.url_get, "curl_url_get");
    sym(curl.free, "curl_free");
    if (complete) loaded = &curl;
  });
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = library();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = library();
  return c ? c->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* c = library()) c->easy_cleanup(handle);
}

// The one argument after the option is a long, an object pointer, a function pointer, a
// curl_off_t or a blob pointer, by the option's number range (curl.h); it is read as that and
// passed on as that.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl* c = library();
  if (!c) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = c->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = c->easy_setopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = c->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through the one pointer that follows it.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl* c = library();
  if (!c) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = c->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = library();
  return c ? c->easy_strerror(code) : "libcurl could not be opened";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = library();
  return c ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = library()) c->slist_free_all(list);
}

CURLM* curl_multi_init() {
  const Curl* c = library();
  return c ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl* c = library();
  return c ? c->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Curl* c = library();
  return c ? c->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Curl* c = library();
  return c ? c->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl* c = library();
  return c ? c->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
  const Curl* c = library();
  return c ? c->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Curl* c = library();
  return c ? c->multi_info_read(multi, left) : nullptr;
}

CURLU* curl_url() {
  const Curl* c = library();
  return c ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const Curl* c = library()) c->url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const Curl* c = library();
  return c ? c->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  const Curl* c = library();
  return c ? c->url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  if (const Curl* c = library()) c->free(p);
}

}  // extern "C"
