// A minisign signing key made at test time (never committed), for tests that
// need update packages signed the way the release process signs them.
//
//   TestSigningKey key = TestSigningKey::generate();
//   settings.public_key = key.public_key_setting();
//   feed.signature = key.sign(package);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvena::desktop::updater::testing {

class TestSigningKey {
 public:
  static TestSigningKey generate();

  // The 152-character Base64 of the public key file, as the build setting holds it.
  std::string public_key_setting() const;
  // The Base64 of a signature file over `message`: prehashed ("ED") unless
  // `legacy` asks for the message itself ("Ed").
  std::string sign(std::span<const std::uint8_t> message, std::string_view trusted_comment = "timestamp:0",
                   bool legacy = false) const;
  std::string sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace orvena::desktop::updater::testing
