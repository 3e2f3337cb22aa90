#include "updater/signature.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "core/encoding.hpp"
#include "core/text_cut.hpp"

namespace qd::updater {

namespace {

char hex_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The signature's 64 bytes, refused in the same order by both checks before a byte is looked at;
// white space around the text is no fault.
Result<std::string> signature_bytes(std::string_view signature_text, const std::optional<PublicKey>& key) {
  auto signature = decode_base64(trim_white_space(signature_text));
  if (!signature) return fail(std::string(not_base64_message));
  if (signature->size() != 64) return fail(std::string(not_64_bytes_message));
  if (!key) return fail(std::string(verification_failed_message));
  return std::move(*signature);
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64) {
  auto bytes = decode_base64(trim_white_space(base64));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<PublicKey> release_public_key() {
#if QD_TEST_HOOKS
  // The end-to-end suite signs its fake releases with a key of its own.
  if (const char* k = std::getenv("QUELMARIS_DRELVAUNT_TEST_RELEASE_PUBLIC_KEY"); k && *k) return parse_public_key(k);
#endif
  return parse_public_key(build::release_public_key);
}

Result<void> verify_update_signature(std::string_view installer, std::string_view signature_text,
                                     const std::optional<PublicKey>& key) {
  TRY(const std::string signature, signature_bytes(signature_text, key));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return fail(std::string(verification_failed_message));
  // Pure Ed25519: no digest of its own, the whole message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return fail(std::string(verification_failed_message));
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(installer.data()), installer.size());
  if (ok != 1) return fail(std::string(verification_failed_message));
  return {};
}

namespace {

// How often the pages of a mapped installer are let go while it is checked. The check reads
// sequentially at several hundred MB/s, so a few MiB are mapped in between.
constexpr std::chrono::milliseconds page_release_interval{4};

struct Mapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

}  // namespace

Result<void> verify_update_signature_file(int fd, std::uint64_t size, std::string_view signature_text,
                                          const std::optional<PublicKey>& key) {
  // What the in-memory check refuses before it looks at the bytes is refused here the same way.
  TRY_VOID(signature_bytes(signature_text, key));
  if (size == 0) return verify_update_signature({}, signature_text, key);
  if (size > SIZE_MAX) return fail(std::string(verification_failed_message));

  Mapping map;
  map.size = static_cast<std::size_t>(size);
  map.at = ::mmap(nullptr, map.size, PROT_READ, MAP_SHARED, fd, 0);
  if (map.at == MAP_FAILED) return fail(std::string(verification_failed_message));
  ::madvise(map.at, map.size, MADV_SEQUENTIAL);

  // Pure Ed25519 takes the whole message in one call, so the mapping cannot be walked piece by
  // piece. Instead a helper drops the mapping's pages every few milliseconds while the call
  // runs: a page the check reaches again is mapped back from the page cache (the file's own
  // bytes, so the result cannot change), and what stays mapped at any moment is what the check
  // read since the last drop.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread releaser;
  try {
    releaser = std::thread([&] {
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, page_release_interval, [&] { return done; }))
        ::madvise(map.at, map.size, MADV_DONTNEED);
    });
  } catch (...) {
    // No thread to be had: the check is as sound without one, only larger while it runs.
  }
  auto verified = verify_update_signature(std::string_view(static_cast<const char*>(map.at), map.size),
                                          signature_text, key);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  if (releaser.joinable()) releaser.join();
  return verified;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (ctx_ && !bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) return {};
  return encode_hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (hex_lower(a[i]) != hex_lower(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = hex_lower(c);
  return out;
}

}  // namespace qd::updater
