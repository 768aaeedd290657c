// Ed25519 signatures in the minisign format, checked with libsodium.
//
// The public key setting is the standard Base64 of a key file: an untrusted
// comment line, then the Base64 of "Ed", an 8-byte key id and the 32-byte
// public key. A signature, as the update feed carries it, is the Base64 of a
// signature file of four lines: an untrusted comment; the Base64 of the
// algorithm ("Ed": the message itself is signed, "ED": its BLAKE2b-512
// digest), the key id and the 64-byte signature; "trusted comment: " and a
// text; the Base64 of the global signature over the signature and that text.
//
//   auto key = decode_public_key(settings.public_key);
//   auto comment = verify_signature(*key, feed_signature, package_bytes);
//   if (!comment) refuse(comment.error());
//   else if (*comment != what_the_package_must_be) refuse(…);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvena::desktop::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

Expected<MinisignPublicKey> decode_public_key(std::string_view base64_key_file);

// The trusted comment, verified: only when the key ids match, the signature
// verifies over exactly `message` and the global signature verifies over the
// signature and the trusted comment.
Expected<std::string> verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                       std::span<const std::uint8_t> message);

// The same over the whole content of the open file `fd`, read in chunks from
// its start: only a prehashed ("ED") signature, which a file of any size is
// checked against without being held in memory; a legacy one is refused.
Expected<std::string> verify_file_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                            int fd);

// Standard Base64 with padding, strict: no white space, no other alphabet.
Expected<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace orvena::desktop::updater
