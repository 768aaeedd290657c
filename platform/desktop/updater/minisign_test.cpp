/*
 * Tests the checking of minisign signatures from both sides: signatures made in the process by
 * TestSigningKey, and ones made by the real minisign command. The helpers take a good signature
 * file apart, change one part and encode it again, so a refusal can be traced to the check that
 * part should trip. The table tests pair each input with a fragment of the expected error, where a
 * null fragment means the signature must verify. The same key and signature formats go through the
 * in-memory check and the check on an open file.
 */
#include "platform/desktop/updater/minisign.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/files.h"
#include "platform/desktop/updater/testing/test_signing_key.h"

namespace orvena::desktop::updater {
namespace {

using testing::TestSigningKey;
using ::testing::HasSubstr;

// The span only views the text, so the string behind it must outlive its use; a temporary lasts
// until the end of the full expression that makes the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The lines of a Base64 signature file, edited by `edit`, encoded again.
template <class Edit>
std::string edited(const std::string& signature, Edit edit) {
  // Dereferenced without a check, so the signature passed in must be valid Base64.
  std::string file = *decode_base64(signature);
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  edit(lines);
  std::string out;
  // getline dropped the newlines, so each line gets one back; a file whose lines are unedited
  // comes out byte for byte as it was.
  for (const std::string& line : lines) out += line + "\n";
  return encode_base64(bytes_of(out));
}

// Line 2 (algorithm, key id, signature) decoded, edited, encoded again.
template <class Edit>
std::string edited_signature_line(const std::string& signature, Edit edit) {
  // The decoded line is 74 bytes: the algorithm at 0 and 1, the key id at 2 to 9, the signature
  // from 10 on. The edits in the tests rely on these offsets.
  return edited(signature, [&](std::vector<std::string>& lines) {
    std::string raw = *decode_base64(lines[1]);
    edit(raw);
    lines[1] = encode_base64(bytes_of(raw));
  });
}

// A failed decode is recorded but does not stop the test, which goes on with an all-zero key.
MinisignPublicKey key_of(const TestSigningKey& signer) {
  auto key = decode_public_key(signer.public_key_setting());
  EXPECT_TRUE(key) << key.error().chain();
  return key ? *key : MinisignPublicKey{};
}

TEST(MinisignTest, KeySettingIsThe152CharacterBase64OfTheKeyFile) {
  const TestSigningKey signer = TestSigningKey::generate();
  // The binary line is 2 + 8 + 32 = 42 bytes, so 56 characters of Base64. The comment line is 40
  // characters of text and 16 of key id. With two newlines the file has 114 bytes, and 114 / 3 * 4
  // = 152.
  EXPECT_EQ(signer.public_key_setting().size(), 152u);
  EXPECT_EQ(key_of(signer).key_id, signer.key_id());
  for (std::string_view bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line only */}) {
    EXPECT_FALSE(decode_public_key(bad)) << bad;
  }
}

// Strict: only the standard alphabet with its padding, each text the one the
// writer gives for its bytes.
TEST(MinisignTest, Base64IsStrict) {
  EXPECT_EQ(*decode_base64("QUJDRA=="), "ABCD");
  EXPECT_EQ(*decode_base64(""), "");
  // In turn: padding missing or short, then unused low bits that are not zero ("RB==" would decode
  // to the same byte as "RA=="), white space, the URL-safe alphabet, and bytes above 0x7F, which
  // are negative where char is signed.
  for (std::string_view bad : {"QUJDRA", "QUJDRA=", "QUJDRB==", "QUJD\nRA==", "QUJD RA==", "-_-_", "QU\xA9J",
                               "QUJD\xA9\xAB\xCF\xB4", "QUJD\xB4\xB4\xB4\xB4"}) {
    // PrintToString escapes the newline and the non-ASCII bytes, so a failure names its input
    // readably.
    EXPECT_FALSE(decode_base64(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

TEST(MinisignTest, AcceptsOnlyAnUntamperedSignatureByTheConfiguredKey) {
  const TestSigningKey signer = TestSigningKey::generate();
  const TestSigningKey other = TestSigningKey::generate();
  const MinisignPublicKey key = key_of(signer);
  // The literal is split because a hex escape takes as many hex digits as follow: the E of "ELF"
  // would otherwise become part of it.
  const std::string package = "\x7f" "ELF the new program";
  const std::string good = signer.sign(package);
  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    const char* error;  // nullptr: verifies
  };
  // Each forgery leaves the earlier checks satisfied. Writing our key id over bytes 2 to 9 gets
  // past the id comparison, so the signature itself must fail. Turning "Ed" into "ED" makes the
  // verifier hash a message that was signed unhashed. Changing the trusted comment leaves the
  // package signature good, so only the global signature can notice.
  const std::vector<Case> cases = {
      {"prehashed", good, package, nullptr},
      {"legacy", signer.sign(bytes_of(package), "timestamp:1", true), package, nullptr},
      {"one byte changed", good, "\x7f" "ELF the new progran", "signature is invalid"},
      {"truncated package", good, package.substr(0, 10), "signature is invalid"},
      {"empty package", good, "", "signature is invalid"},
      {"another key", other.sign(package), package, "signed with another key"},
      {"another key under our key id",
       edited_signature_line(other.sign(package),
                             [&](std::string& raw) { raw.replace(2, 8, std::string(signer.key_id().begin(), signer.key_id().end())); }),
       package, "signature is invalid"},
      {"prehashed tag on a legacy signature",
       edited_signature_line(signer.sign(bytes_of(package), "timestamp:1", true), [](std::string& raw) { raw[1] = 'D'; }),
       package, "signature is invalid"},
      {"trusted comment changed",
       edited(good, [](std::vector<std::string>& lines) { lines[2] = "trusted comment: timestamp:9"; }), package,
       "trusted comment is not signed"},
      {"global signature missing", edited(good, [](std::vector<std::string>& lines) { lines.pop_back(); }), package,
       "not a minisign signature file"},
      {"unknown algorithm", edited_signature_line(good, [](std::string& raw) { raw[0] = 'X'; }), package,
       "unsupported algorithm"},
      {"unsigned", "", package, "not signed"},
      {"not base64", "%%%", package, "not Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_signature(key, c.signature, bytes_of(c.message));
    if (c.error == nullptr) {
      ASSERT_TRUE(verified) << verified.error().chain();
      // The legacy case was signed with its own comment and the prehashed one with the default,
      // which shows that the result comes from the signature file.
      EXPECT_EQ(*verified, std::string(c.name) == "legacy" ? "timestamp:1" : "timestamp:0");
    } else {
      ASSERT_FALSE(verified);
      EXPECT_THAT(verified.error().message(), HasSubstr(c.error));
    }
  }
}

// A package on disk is checked in chunks straight from its file, from the
// start whatever the file's offset, and gives the verified trusted comment;
// a legacy signature, which would need the whole package in memory, is
// refused there.
TEST(MinisignTest, ChecksAFileWithoutHoldingIt) {
  const TestSigningKey signer = TestSigningKey::generate();
  const MinisignPublicKey key = key_of(signer);
  // 196625 bytes, so reading in blocks of 65536 ends with a short block of 17.
  std::string package(3 * 65536 + 17, '\0');
  // The pattern repeats every 253 bytes, and 65536 leaves 9 when divided by 253, so neighbouring
  // blocks differ and a block read twice or out of order would change the digest.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 253);
  std::string altered = package;
  // Flips one bit at offset 131075, in the third block of 65536; the size stays the same.
  altered[2 * 65536 + 3] ^= 1;
  const std::string comment = "orvena-release target=linux arch=x86_64 version=0.3.5";
  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    const char* error;  // nullptr: verifies
  };
  const std::vector<Case> cases = {
      {"prehashed", package, signer.sign(package, comment), nullptr},
      {"empty file", "", signer.sign("", comment), nullptr},
      {"one byte changed past the first chunks", altered, signer.sign(package, comment), "signature is invalid"},
      {"legacy", package, signer.sign(bytes_of(package), comment, true), "a legacy signature"},
      {"comment edited",
       package,
       edited(signer.sign(package, comment),
              [](std::vector<std::string>& lines) { lines[2] = "trusted comment: orvena-release version=9.9.9"; }),
       "trusted comment is not signed"},
  };
  const orvena::testing::TemporaryFolder temporary;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = temporary.path() / "package";
    // The cases share one path, so O_TRUNC removes what the previous case wrote. O_RDWR lets the
    // same descriptor be written and then verified.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    // The write left the offset at the end of the file. A check that read from there would see an
    // empty file, so the full package verifies only if reading restarts at 0.
    const auto verified = verify_file_signature(key, c.signature, fd);
    ::close(fd);
    if (c.error == nullptr) {
      ASSERT_TRUE(verified) << verified.error().chain();
      EXPECT_EQ(*verified, comment);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_THAT(verified.error().message(), HasSubstr(c.error));
    }
  }
}

// Keys and signatures made by the minisign tool itself, in both of its
// formats, verify here: the format is the real one, not only our own
// signer's reading of it.
TEST(MinisignTest, VerifiesWhatTheMinisignToolSigns) {
  const orvena::testing::TemporaryFolder temporary;
  const std::filesystem::path& folder = temporary.path();
  const std::string package = std::string(70000, 'p') + "end";
  std::ofstream(folder / "package", std::ios::binary) << package;
  // Gives 0 only when both the cd and minisign succeed; a missing tool gives a nonzero status too.
  auto run = [&](const std::string& arguments) {
    const std::string command = "cd '" + folder.string() + "' && minisign " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  auto read = [&](const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // -W makes a key without a password, so neither this command nor the signing below stops to ask
  // for one.
  ASSERT_EQ(run("-G -W -f -p key.pub -s key.sec"), 0) << "minisign must be installed (scripts/packages)";
  // Signed as README.md tells a releaser to.
  const std::string comment = " -t 'orvena-release target=linux arch=x86_64 version=0.3.5'";
  ASSERT_EQ(run("-S -s key.sec -m package -x prehashed.sig" + comment), 0);
  // -l asks for the legacy format, while the command above takes the tool's default.
  ASSERT_EQ(run("-S -l -s key.sec -m package -x legacy.sig" + comment), 0);

  // The tool's key file is already text with a Base64 line; the setting is that whole file encoded
  // once more, as are the signatures below.
  auto key = decode_public_key(encode_base64(bytes_of(read("key.pub"))));
  ASSERT_TRUE(key) << key.error().chain();
  for (const char* signature : {"prehashed.sig", "legacy.sig"}) {
    SCOPED_TRACE(signature);
    const std::string encoded = encode_base64(bytes_of(read(signature)));
    const auto verified = verify_signature(*key, encoded, bytes_of(package));
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(*verified, "orvena-release target=linux arch=x86_64 version=0.3.5");
    // Dropping the first byte must break both formats, which rules out a check that accepts any
    // message.
    EXPECT_FALSE(verify_signature(*key, encoded, bytes_of(package.substr(1))));
  }
}

}  // namespace
}  // namespace orvena::desktop::updater
