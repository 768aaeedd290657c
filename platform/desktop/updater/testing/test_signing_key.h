// A minisign signing key made at test time (never committed), for tests that
// need update packages signed the way the release process signs them.
//
//   TestSigningKey key = TestSigningKey::generate();
//   settings.public_key = key.public_key_setting();
//   feed.signature = key.sign_release(package, "0.3.5");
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
  std::string sign(std::string_view message, std::string_view trusted_comment = "timestamp:0") const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), trusted_comment);
  }
  // Signed as the release process signs a package: prehashed, the trusted
  // comment naming this platform's release `version`.
  std::string sign_release(std::string_view package, std::string_view version) const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace orvena::desktop::updater::testing
