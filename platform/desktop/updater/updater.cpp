/*
 * Finds a newer release and puts it in place of the installed program. `create` checks the
 * settings once and parses the key and the running version, which the const methods then share.
 * `check` walks the endpoints through `check_endpoint` and stops at the first usable answer.
 * `download_and_install` streams the package into a pending replacement, verifies that file,
 * compares the signed comment and commits last, so each earlier return leaves the program alone.
 */
#include "platform/desktop/updater/updater.h"

#include "platform/desktop/updater/program_replacement.h"
#include "platform/desktop/updater/update_feed.h"
#include "platform/http/reason_phrase.h"

namespace orvena::desktop::updater {

// The value is fixed at compile time and ends up in the endpoint address, the feed's platform key
// and the signed comment. A changed spelling would no longer match feeds and signatures that use
// the old one.
std::string build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
#error "unknown architecture for the update feed"
#endif
}

// `download_and_install` compares this text as a whole with the signed comment, so word order and
// single spaces are part of the format. Changing them makes packages signed with the old form
// fail.
std::string release_comment(std::string_view target, std::string_view arch, std::string_view version) {
  return "orvena-release target=" + std::string(target) + " arch=" + std::string(arch) +
         " version=" + std::string(version);
}

Expected<Updater> Updater::create(UpdaterSettings settings) {
  // The first failing check decides the error. The emptiness tests come before decoding and
  // parsing so that a missing setting is told apart from a malformed one.
  if (settings.endpoints.empty()) return Error("no update endpoint is configured");
  if (settings.public_key.empty()) return Error("no update public key is configured");
  auto key = decode_public_key(settings.public_key);
  if (!key) return std::move(key).error();
  auto current = parse_semantic_version(settings.current_version);
  if (!current) return Error("invalid current version", std::move(current).error());
  if (settings.program.empty()) return Error("no installed program to update");
  return Updater(std::move(settings), *key, std::move(*current));
}

Expected<std::optional<Update>> Updater::check() const {
  std::optional<Error> last_failure;
  for (const std::string& endpoint : settings_.endpoints) {
    auto checked = check_endpoint(endpoint);
    // This tests for an answer, not for an update: "no update" is a success holding an empty
    // optional, so it also ends the search. Only an error moves on to the next endpoint.
    if (checked) return checked;
    last_failure = std::move(checked).error();
  }
  // `create` refuses an empty endpoint list, so the loop has run at least once and a failure is
  // stored by now.
  return std::move(*last_failure);
}

Expected<std::optional<Update>> Updater::check_endpoint(const std::string& endpoint) const {
  const std::string url = fill_endpoint(endpoint, settings_.target, settings_.arch, settings_.current_version);
  const http::Outcome outcome = http::send({.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
                                           settings_.feed_limits, settings_.http);
  if (const auto* failure = std::get_if<http::TransportFailure>(&outcome)) {
    return Error("Could not fetch the update feed: " + failure->message);
  }
  const http::Response& response = std::get<http::Response>(outcome);
  // Success with an empty optional means "no update". Any status other than 204 and 200, even
  // another 2xx such as 206, is an error and lets `check` try the next endpoint.
  if (response.status == 204) return std::optional<Update>();
  if (response.status != 200) {
    return Error("The update feed answered with status: " + http::status_text(response.status));
  }
  auto release = parse_update_feed(response.body, settings_.target + "-" + settings_.arch);
  if (!release) return Error("Invalid update feed: " + release.error().chain());
  auto version = parse_semantic_version(release->version);
  if (!version) return Error("Invalid update feed: " + version.error().message());
  // Equal or older is no update: a feed (or whoever controls it) cannot roll
  // the program back to an older, signed but vulnerable, release.
  if (*version <= current_) return std::optional<Update>();
  // The version is passed on as the feed wrote it, not in parsed form, because the signed comment
  // is later rebuilt from this very text.
  return std::optional<Update>(Update{.version = release->version,
                                      .body = std::move(release->notes),
                                      .date = std::move(release->pub_date),
                                      .url = std::move(release->url),
                                      .signature = std::move(release->signature)});
}

Status Updater::download_and_install(const Update& update) const {
  // `Update` is a plain struct that a caller can fill by hand, so its version is parsed and
  // compared again here, before any file or network work.
  const auto version = parse_semantic_version(update.version);
  if (!version || *version <= current_) {
    return Error("The update's version \"" + update.version + "\" is not above the running " + settings_.current_version +
                 ".");
  }
  // Begun before the download, so a folder that cannot take the new file is reported without
  // fetching the package.
  auto replacement = ProgramReplacement::begin(settings_.program);
  if (!replacement) return Error("Cannot install the update: " + replacement.error().chain());

  std::optional<Error> write_error;
  const http::Outcome outcome = http::send(
      {.method = "GET", .url = update.url, .headers = {}, .body = std::nullopt}, settings_.download_limits,
      settings_.http, [&](std::string_view chunk) {
        Status written = replacement->append(
            std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        // The cause is kept here because the HTTP client learns just that the writer returned
        // false, which ends the transfer.
        if (!written) write_error = std::move(written).error();
        return !write_error;
      });
  // Must come before the look at `outcome`: a failed write also shows up there as a transport
  // failure, but with a general message that would hide the cause.
  if (write_error) return Error("Cannot install the update: " + write_error->chain());
  if (const auto* failure = std::get_if<http::TransportFailure>(&outcome)) {
    return Error("Download failed: " + failure->message);
  }
  const http::Response& response = std::get<http::Response>(outcome);
  // The body of such an answer never reached the file. Without this test a 404 would be reported
  // as a signature problem.
  if (response.status < 200 || response.status > 299) {
    return Error("Download request failed with status: " + http::status_text(response.status));
  }

  // Verification reads the file the chunks were appended to, so it has to follow the complete
  // download and precede `commit`. On success it yields the trusted comment.
  auto comment = verify_file_signature(key_, update.signature, replacement->fd());
  if (!comment) return std::move(comment).error();
  // The signature covers the bytes and this comment alone: only the comment
  // says which release the bytes are, so an older signed package offered
  // under a newer version is refused here.
  if (*comment != release_comment(settings_.target, settings_.arch, update.version)) {
    return Error("The update package is not signed as ORVENA " + update.version + " for " + settings_.target + "-" +
                 settings_.arch + ".");
  }
  if (Status replaced = replacement->commit(); !replaced) {
    return Error("Cannot install the update: " + replaced.error().chain());
  }
  return {};
}

}  // namespace orvena::desktop::updater
