// The self-update plug-in: asks the update feed whether a newer release
// exists, downloads its package over HTTPS into a temporary file beside the
// program (never into memory), checks the package's minisign signature
// against the configured public key over exactly the downloaded bytes, and
// only then replaces the installed program (atomically). Anything that does
// not verify is never put in place. A release whose version is not above the
// running one is no update, and the signature's trusted comment must name
// the release the feed offers (`release_comment`): a feed can neither
// downgrade nor pass an older signed package off as the newer release.
//
//   auto updater = Updater::create(settings);          // fails when not configured
//   auto update = updater->check();                    // error, none, or an update
//   if (update && *update) Status installed = updater->download_and_install(**update);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/desktop/updater/minisign.h"
#include "platform/desktop/updater/semantic_version.h"
#include "platform/http/https_client.h"

namespace orvena::desktop::updater {

// "x86_64", "aarch64", …: the architecture this program was built for, as the
// feed's endpoint and platform keys name it.
std::string build_architecture();

// The trusted comment the release key signs each package with (README.md):
// "orvena-release target=linux arch=x86_64 version=0.3.5".
std::string release_comment(std::string_view target, std::string_view arch, std::string_view version);

struct UpdaterSettings {
  // Templates with "{{target}}", "{{arch}}" and "{{current_version}}", tried in order.
  std::vector<std::string> endpoints;
  // The 152-character Base64 of the release key's minisign public key file.
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch = build_architecture();
  // The installed program that an update replaces.
  std::filesystem::path program;
  http::ClientSettings http;
  http::Limits feed_limits{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(30),
                           .max_body_bytes = 1 << 20, .stall_timeout = std::nullopt};
  // A package may be large and the line slow: a generous total, but a
  // transfer that stalls ends early. The package goes to disk, never into
  // memory; the cap bounds the disk it may take.
  http::Limits download_limits{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::minutes(30),
                               .max_body_bytes = std::size_t{1} << 30, .stall_timeout = std::chrono::seconds(60)};
};

struct Update {
  std::string version;
  std::optional<std::string> body;  // the release notes
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // Fails when the settings allow no updater: no endpoint, no valid public
  // key, a current version that does not parse, or no program to replace.
  static Expected<Updater> create(UpdaterSettings settings);

  // The feed's release when it is newer than the running version; none when
  // the feed answers 204 or a release that is not newer. Endpoints are tried
  // in order until one answers; the last failure is the error.
  Expected<std::optional<Update>> check() const;

  // Downloads the package (a status outside 200-299 fails with "Download
  // request failed with status: " and the status) beside the program,
  // verifies it, and replaces the program. The program is replaced only when
  // the update's version is above the running one, the signature verifies
  // and its trusted comment is the `release_comment` of this target,
  // architecture and the update's version.
  Status download_and_install(const Update& update) const;

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key, SemanticVersion current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}
  Expected<std::optional<Update>> check_endpoint(const std::string& endpoint) const;

  UpdaterSettings settings_;
  MinisignPublicKey key_;
  SemanticVersion current_;
};

}  // namespace orvena::desktop::updater
