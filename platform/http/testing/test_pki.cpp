/*
 * Builds a throwaway certificate authority and a server certificate signed by it, in memory, and
 * hands out both certificates and the server key as PEM text. make_test_pki makes two P-256 keys,
 * then calls make_certificate for the authority first, because the server certificate takes its
 * issuer name, key identifier and signature from it. The pem helper then turns the results into
 * strings. OpenSSL objects sit in unique_ptrs, so an early return on failure releases what was
 * made so far.
 */
#include "platform/http/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvena::http::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

// Takes the earliest entry off the calling thread's OpenSSL error queue, so call it right after
// the failing call, before other OpenSSL work on that thread adds to the queue or empties it.
Error openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return Error(what, Error(code != 0 ? text : "unknown OpenSSL error"));
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. X509_add_ext stores a copy, so the extension is freed here
// whether or not adding it worked.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A null issuer and issuer key make the certificate self-signed: it then names itself as issuer
// and is signed with its own key.
Expected<Certificate> make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                       bool authority) {
  Certificate certificate(X509_new());
  if (!certificate) return openssl_error("cannot create a certificate");
  X509* c = certificate.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER form of the number needs no leading zero byte and fits in 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // "hash" is computed from the subject's public key, so X509_set_pubkey has to come before this.
  bool ok = add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    ok = ok && add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the signer's subject key identifier and fails if it has none, which is why the
    // authority gets its own first.
    ok = ok && add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    ok = ok && add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok) return openssl_error("cannot add a certificate extension");
  // Signing comes last because the signature covers the fields and extensions above; a later
  // change would invalidate it.
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return openssl_error("cannot sign a certificate");
  }
  return certificate;
}

// Runs the writer on a memory BIO and expects 1 for success. The BIO owns the bytes, so they are
// copied into the string before it is freed.
template <class Write>
Expected<std::string> pem(Write write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return openssl_error("cannot write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// The authority's private key is freed on return and is not part of the result, so callers can't
// sign further certificates with this authority.
Expected<TestPki> make_test_pki() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return openssl_error("cannot generate a test key");
  auto ca = make_certificate(ca_key.get(), "ORVENA test authority", nullptr, nullptr, true);
  if (!ca) return std::move(ca).error();
  auto server = make_certificate(server_key.get(), "localhost", ca->get(), ca_key.get(), false);
  if (!server) return std::move(server).error();

  auto ca_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  auto server_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server->get()); });
  auto key_pem = pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!ca_pem) return std::move(ca_pem).error();
  if (!server_pem) return std::move(server_pem).error();
  if (!key_pem) return std::move(key_pem).error();
  return TestPki{*ca_pem, *server_pem, *key_pem};
}

}  // namespace orvena::http::testing
