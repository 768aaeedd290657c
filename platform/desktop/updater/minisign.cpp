/*
 * Checks minisign signatures over update packages and reads the public key they are checked with.
 * Keys and signature files arrive as Base64 of a whole text file, whose key and signature lines
 * are Base64 again, so decode_base64 runs on two levels. Both verify functions parse through
 * read_signature_file and end in verified_comment, differing only in where the message comes from:
 * a span in memory, or a file descriptor hashed piece by piece. Success yields the trusted comment
 * and every failure an Error.
 */
#include "platform/desktop/updater/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvena::desktop::updater {

namespace {

// Layout of a decoded key line: two algorithm letters, eight bytes of key id, then the 32-byte
// Ed25519 key, 42 bytes in all.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// The same ten-byte head followed by a 64-byte signature, 74 bytes in all. The global signature
// line has no such head and is 64 bytes bare.
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool initialise_sodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads, and keeps the outcome, so a
  // failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at '\n' and drops one '\r' before it. A final newline adds no empty line: "a\nb\n" and
// "a\nb" both give two lines, while "a\n\nb" gives three. The views point into the given text,
// which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// A signature file whose form, algorithm and key id are checked: what is
// left is to check its two signatures.
struct SignatureFile {
  bool prehashed = false;  // "ED": over the message's BLAKE2b-512 digest
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};  // over `signature` and the trusted comment
};

Expected<SignatureFile> read_signature_file(const MinisignPublicKey& key, std::string_view base64_signature_file) {
  if (!initialise_sodium()) return Error("cannot initialise the signature library");
  // Empty text is valid Base64 for zero bytes, so without this check an unsigned package would be
  // reported as a malformed signature file.
  if (base64_signature_file.empty()) return Error("The update package is not signed.");
  auto file = decode_base64(base64_signature_file);
  if (!file) return Error("Invalid update signature: not Base64.");
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Error("Invalid update signature: not a minisign signature file.");
  }
  auto signature = decode_base64(lines[1]);
  auto global_signature = decode_base64(lines[3]);
  // The exact sizes are checked before the fixed-offset copies below, which would otherwise read
  // past the end of a short line.
  if (!signature || signature->size() != kSignatureBytes || !global_signature ||
      global_signature->size() != crypto_sign_BYTES) {
    return Error("Invalid update signature: malformed signature lines.");
  }
  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return Error("Invalid update signature: unsupported algorithm.");
  }
  std::array<std::uint8_t, 8> key_id;
  std::memcpy(key_id.data(), signature->data() + 2, key_id.size());
  // The id is compared first so that a package signed with another key gets an error naming both
  // ids, rather than a bare invalid signature.
  if (key_id != key.key_id) {
    return Error("The update package is signed with another key (key id " + key_id_text(key_id) + ", expected " +
                 key_id_text(key.key_id) + ").");
  }
  SignatureFile read;
  read.prehashed = algorithm == "ED";
  // The signature starts at byte 10, after the two letters and the eight-byte id.
  std::memcpy(read.signature.data(), signature->data() + 10, read.signature.size());
  // Copied because the lines are views into the decoded file, which ends with this function. The
  // prefix is cut off, as it is not part of what the global signature covers.
  read.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(read.global_signature.data(), global_signature->data(), read.global_signature.size());
  return read;
}

// `signed_message` is the message itself or, prehashed, its digest.
Expected<std::string> verified_comment(const SignatureFile& file, const MinisignPublicKey& key,
                                       std::span<const std::uint8_t> signed_message) {
  // The comment is returned only once both signatures hold: this one over the package or its
  // digest, then the global one.
  if (crypto_sign_verify_detached(file.signature.data(), signed_message.data(), signed_message.size(),
                                  key.key.data()) != 0) {
    return Error("The update package's signature is invalid.");
  }
  // The global signature binds the trusted comment to this signature.
  std::string global_message(reinterpret_cast<const char*>(file.signature.data()), file.signature.size());
  global_message += file.trusted_comment;
  if (crypto_sign_verify_detached(file.global_signature.data(), bytes(global_message), global_message.size(),
                                  key.key.data()) != 0) {
    return Error("The update signature's trusted comment is not signed by the update key.");
  }
  return file.trusted_comment;
}

}  // namespace

Expected<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder reads some bytes above 0x7F as letters of the
  // alphabet ("QU\xA9J" decodes as three bytes): only the alphabet and the
  // padding may reach it.
  if (!std::all_of(text.begin(), text.end(), is_base64_character)) return Error("not valid Base64");
  // Room for three bytes per four characters, plus a spare group: 8 characters get 9 bytes and
  // decode to at most 6. The string is cut to the real length afterwards.
  std::string decoded(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first character it cannot use and still reports
  // success, so the end must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error("not valid Base64");
  }
  decoded.resize(length);
  return decoded;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  // The length macro counts the terminating NUL: three bytes need 5 characters here and leave 4.
  std::string encoded(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return encoded;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  char text[17];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL takes the
  // 17th place. Bytes 01 02 … 08 read as "0807060504030201".
  for (std::size_t i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", key_id[7 - i]);
  return std::string(text, 16);
}

Expected<MinisignPublicKey> decode_public_key(std::string_view base64_key_file) {
  auto file = decode_base64(base64_key_file);
  if (!file) return Error("invalid public key: the setting is not Base64");
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return Error("invalid public key: not a minisign public key file");
  }
  auto key_bytes = decode_base64(lines[1]);
  // The algorithm letters in a key are "Ed" whichever form its signatures take; "ED" occurs only
  // in signatures.
  if (!key_bytes || key_bytes->size() != kKeyBytes || key_bytes->compare(0, 2, "Ed") != 0) {
    return Error("invalid public key: not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), key_bytes->data() + 10, key.key.size());
  return key;
}

Expected<std::string> verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                       std::span<const std::uint8_t> message) {
  auto file = read_signature_file(key, base64_signature_file);
  if (!file) return std::move(file).error();
  if (!file->prehashed) return verified_comment(*file, key, message);
  // The digest is the full 64 bytes, BLAKE2b-512 without a key, as a prehashed signature covers
  // it.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return verified_comment(*file, key, digest);
}

// Memory use stays at one 64 KiB buffer whatever the file's size, since the digest is built up
// piece by piece. The descriptor stays open and belongs to the caller.
Expected<std::string> verify_file_signature(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                            int fd) {
  auto file = read_signature_file(key, base64_signature_file);
  if (!file) return std::move(file).error();
  if (!file->prehashed) {
    // Checking one would take the whole package in memory.
    return Error("Invalid update signature: a legacy signature (packages are signed prehashed, minisign's default).");
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread takes its own offset, so reading starts at the file's beginning wherever the
    // descriptor stands, and leaves that position unchanged. A short read just advances the offset
    // by what arrived; an interrupted one is repeated at the same offset.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("Cannot read the downloaded update", Error(std::strerror(errno)));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verified_comment(*file, key, digest);
}

}  // namespace orvena::desktop::updater
