/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text. Roots and
 * server certificates take the same path: new_key, new_cert for the shared fields, then the issuer
 * name, the extensions through add_ext, and the signature last, because it covers everything set
 * before it. The root's key and certificate stay in Keys for later issue calls, while its PEM
 * texts are kept beside them for the accessors and write_cert.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace qd::test {

namespace {

// These deleters let unique_ptr own OpenSSL objects, so an early return frees whatever was made up
// to that point.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied out before
// the caller's Bio frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> cert_text(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail("could not write a certificate");
  return bio_text(bio.get());
}

Result<std::string> key_text(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With a null cipher the key is written unencrypted, so reading it back needs no passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("could not write a key");
  return bio_text(bio.get());
}

Result<Pkey> new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail("could not make an EC key");
  return key;
}

// Builds the extension from OpenSSL's config-style text. The context names issuer and subject
// because some values are computed from them: "hash" digests the subject's public key, and
// "keyid:always" copies the issuer's key identifier. Both must be in place before such an
// extension is added.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext inserts a copy at the end (-1), so ext still frees its own.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail("could not add extension " + value);
  return {};
}

// The parts every certificate here shares: v3, a random serial, a day back to 30 days on.
Result<Cert> new_cert(EVP_PKEY* key, std::string_view common_name) {
  Cert cert(X509_new());
  if (!cert) return fail("could not make a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("no random serial");
  // A first byte of 0xFF becomes 0x7F, so DER needs no extra zero byte in front and the serial
  // fits in 16.
  serial[0] &= 0x7F;  // positive
  Bn bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return fail("could not set serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  // The name belongs to the certificate: entries are added in place and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quelmaris tests"), -1,
                             -1, 0);
  // A string_view need not end in a zero byte, so its length is passed, not the -1 that measures a
  // C string.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) return fail("could not set the public key");
  return cert;
}

}  // namespace

struct TestCa::Keys {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
// The moves and the destructor are defaulted here, where Keys is complete, because unique_ptr must
// be able to delete it.
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

Result<TestCa> TestCa::create(std::string_view common_name) {
  auto keys = std::make_unique<Keys>();
  TRY(keys->key, new_key());
  TRY(keys->cert, new_cert(keys->key.get(), common_name));
  X509* c = keys->cert.get();
  // The root is its own issuer: its subject is copied into the issuer field and its own key signs
  // it.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  TRY_VOID(add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE"));
  TRY_VOID(add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  TRY_VOID(add_ext(c, c, NID_subject_key_identifier, "hash"));
  if (X509_sign(c, keys->key.get(), EVP_sha256()) <= 0) return fail("could not sign the root");
  // Moving keys leaves the certificate at the same address, so c stays valid, but the key must now
  // be reached through ca.keys_.
  TestCa ca(std::move(keys));
  TRY(ca.cert_pem_, cert_text(c));
  TRY(ca.key_pem_, key_text(ca.keys_->key.get()));
  return ca;
}

Result<TestCa> TestCa::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  auto keys = std::make_unique<Keys>();
  Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return fail("out of memory");
  keys->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  keys->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!keys->cert || !keys->key) return fail("not a PEM certificate and key");
  // Each text can parse and still belong to a different root; certificates signed with such a key
  // would not verify against this certificate.
  if (X509_check_private_key(keys->cert.get(), keys->key.get()) != 1) return fail("the key does not match the root");
  TestCa ca(std::move(keys));
  // The given texts are kept as they came, not encoded again, so the accessors return the same
  // bytes.
  ca.cert_pem_ = std::string(cert_pem);
  ca.key_pem_ = std::string(key_pem);
  return ca;
}

Result<Certificate> TestCa::issue(const std::vector<std::string>& dns_names) const {
  TRY(Pkey key, new_key());
  const std::string cn = dns_names.empty() ? "127.0.0.1" : dns_names.front();
  TRY(Cert cert, new_cert(key.get(), cn));
  X509* c = cert.get();
  X509* issuer = keys_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  std::string san;
  for (const auto& name : dns_names) san += "DNS:" + name + ",";
  san += "IP:127.0.0.1";
  TRY_VOID(add_ext(c, issuer, NID_basic_constraints, "critical,CA:FALSE"));
  TRY_VOID(add_ext(c, issuer, NID_key_usage, "critical,digitalSignature"));
  TRY_VOID(add_ext(c, issuer, NID_ext_key_usage, "serverAuth"));
  TRY_VOID(add_ext(c, issuer, NID_subject_key_identifier, "hash"));
  // Needs a subject key identifier in the root: create adds one, and a root from from_pem must
  // carry its own, or issue fails here.
  TRY_VOID(add_ext(c, issuer, NID_authority_key_identifier, "keyid:always"));
  TRY_VOID(add_ext(c, issuer, NID_subject_alt_name, san));
  if (X509_sign(c, keys_->key.get(), EVP_sha256()) <= 0) return fail("could not sign the certificate");
  Certificate out;
  TRY(out.cert_pem, cert_text(c));
  TRY(out.key_pem, key_text(key.get()));
  return out;
}

Result<void> TestCa::write_cert(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << cert_pem_;
  // Closing flushes the buffer, so a write error that shows up late is still seen by the check
  // below.
  out.close();
  if (!out) return fail("could not write " + file.string());
  return {};
}

}  // namespace qd::test
