/*
 * Makes a fresh Ed25519 key pair with a random key id and writes key and signature files in the
 * minisign layout. Signing works in two layers: one signature over the message or its digest, then
 * a global one over that signature and the trusted comment. Both files are returned as Base64 of
 * the whole text, the form the updater's decoder takes.
 */
#include "platform/desktop/updater/testing/test_signing_key.h"

#include <sodium.h>

#include <cassert>
#include <vector>

#include "platform/desktop/updater/minisign.h"
#include "platform/desktop/updater/updater.h"

namespace orvena::desktop::updater::testing {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TestSigningKey TestSigningKey::generate() {
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so repeated
  // calls to generate() pass.
  const int ready = sodium_init();
  assert(ready >= 0 && "libsodium must initialise");
  (void)ready;
  TestSigningKey key;
  crypto_sign_keypair(key.public_key_.data(), key.secret_key_.data());
  randombytes_buf(key.key_id_.data(), key.key_id_.size());
  return key;
}

std::string TestSigningKey::public_key_setting() const {
  std::string line = "Ed";
  // The raw key id goes between the tag and the key; the comment line shows it as text as well.
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  const std::string file =
      "untrusted comment: minisign public key: " + key_id_text(key_id_) + "\n" + encode_base64(as_bytes(line)) + "\n";
  return encode_base64(as_bytes(file));
}

std::string TestSigningKey::sign(std::span<const std::uint8_t> message, std::string_view trusted_comment,
                                 bool legacy) const {
  // Declared outside the branch because signed_message may view it until the signature is made.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  std::span<const std::uint8_t> signed_message = message;
  if (!legacy) {
    // A 64-byte BLAKE2b digest without a key, hence the null pointer and zero length.
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    signed_message = digest;
  }
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  crypto_sign_detached(signature.data(), nullptr, signed_message.data(), signed_message.size(), secret_key_.data());

  std::string signature_line = legacy ? "Ed" : "ED";
  signature_line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  signature_line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  // Only the 64 signature bytes and the comment's text are covered: not the tag, the key id, the
  // "trusted comment: " prefix or the newline.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
  crypto_sign_detached(global_signature.data(), nullptr, global_message.data(), global_message.size(),
                       secret_key_.data());

  const std::string file = "untrusted comment: signature from a test key\n" + encode_base64(as_bytes(signature_line)) +
                           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                           encode_base64(global_signature) + "\n";
  return encode_base64(as_bytes(file));
}

// The target is fixed to "linux" and the architecture is that of the build, so the package suits
// the machine the tests were built for.
std::string TestSigningKey::sign_release(std::string_view package, std::string_view version) const {
  return sign(package, release_comment("linux", build_architecture(), version));
}

}  // namespace orvena::desktop::updater::testing
