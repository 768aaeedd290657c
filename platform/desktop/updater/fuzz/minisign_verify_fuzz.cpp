// libFuzzer target: a signature as the update feed carries it (the first
// line of the input) over a package (the rest), checked with the fixed key
// below. Ed25519 signing is deterministic, so a signature that verifies must
// be, byte for byte, the one this key makes over the package (or its
// BLAKE2b-512 digest) and over the trusted comment: anything else accepted
// would be a forgery. The comment handed back is the one so signed.
// Seeds: platform/desktop/updater/fuzz/corpus/minisign_verify, signed with
// this key (its secret comes from the fixed seed, so new seeds can be made).
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_check.h"
#include "platform/desktop/updater/minisign.h"

namespace {

using namespace orvena::desktop::updater;

struct FixedKey {
  MinisignPublicKey public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

  FixedKey() {
    ORVENA_FUZZ_CHECK(sodium_init() >= 0);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    crypto_sign_seed_keypair(public_key.key.data(), secret.data(), seed.data());
    public_key.key_id = {'O', 'R', 'V', 'F', 'U', 'Z', 'Z', '1'};
  }

  std::array<std::uint8_t, crypto_sign_BYTES> sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return signature;
  }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lines of a signature file that verified: its form was checked already.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = file.find('\n'); start < file.size(); end = file.find('\n', start)) {
    std::string line = file.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FixedKey key;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view signature = input.substr(0, end);
  const std::string_view package = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  const auto comment = verify_signature(key.public_key, signature, as_bytes(package));
  if (!comment) return 0;

  const std::vector<std::string> lines = lines_of(*decode_base64(signature));
  ORVENA_FUZZ_CHECK(lines.size() == 4);
  const std::string signature_line = *decode_base64(lines[1]);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash(digest.data(), digest.size(), as_bytes(package).data(), package.size(), nullptr, 0);
  const auto expected = signature_line.starts_with("ED") ? key.sign(digest) : key.sign(as_bytes(package));
  ORVENA_FUZZ_CHECK(signature_line.compare(10, std::string::npos, reinterpret_cast<const char*>(expected.data()),
                                           expected.size()) == 0);

  std::string global_message(reinterpret_cast<const char*>(expected.data()), expected.size());
  const std::string_view signed_comment = std::string_view(lines[2]).substr(std::string_view("trusted comment: ").size());
  ORVENA_FUZZ_CHECK(*comment == signed_comment);
  global_message += signed_comment;
  const auto global = key.sign(as_bytes(global_message));
  const std::string global_line = *decode_base64(lines[3]);
  ORVENA_FUZZ_CHECK(global_line == std::string_view(reinterpret_cast<const char*>(global.data()), global.size()));
  return 0;
}
