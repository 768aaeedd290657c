/*
 * Makes sure a model file with the pinned digest is on disk. Under a process-wide lock it hashes
 * the local file and stops there on a match; otherwise it downloads the body into memory, hashes
 * that, and passes it to the file writer only when the digest agrees. Both hashes go through one
 * OpenSSL wrapper and come out as lowercase hex, so they compare as plain text with the pin.
 * Failures come back as error values whose text is ready to show.
 */
#include "app/account/speaker_model.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "common/log.h"
#include "platform/http/reason_phrase.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvena::commands";
constexpr std::string_view kModelPath = "/artifacts/models/speaker_resnet34.onnx";
// The published model's size: a normal download fills the buffer without
// reallocating. The cap bounds what a wrong answer can take.
constexpr std::size_t kExpectedModelBytes = 27'000'000;
constexpr std::size_t kMaxModelBytes = 64 * 1024 * 1024;
constexpr std::chrono::seconds kDownloadTimeout{300};

// One download at a time in this process: the second finds what the first
// stored instead of writing the same temporary file beside it.
std::mutex g_download_mutex;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Serves one digest: update() may run many times, but hex() finalises the context, so further data
// needs a new object.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, leading zeros kept: byte 0x0A gives "0a", so 32 bytes always make 64
      // characters.
      text += kDigits[digest[i] >> 4];
      text += kDigits[digest[i] & 0x0F];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

// The digest of the file at `path`, or none when it cannot be read to its end.
std::optional<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 digest;
  // Hashing in 64 KiB pieces keeps the model out of memory. The buffer starts uninitialised; only
  // the n bytes just read are used.
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Zero is end of file, so an empty file gets the digest of no bytes rather than none.
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.hex();
}

Error storing_failed(int error) {
  return Error(std::string("Enregistrement du modèle impossible : ") + std::strerror(error));
}

// The verified bytes onto `model`: written to the temporary file beside it,
// flushed, then renamed over it. Nothing before the rename touches `model`.
Status store_model(const fs::path& model, std::string_view bytes) {
  std::error_code created;
  fs::create_directories(model.parent_path(), created);
  if (created) return storing_failed(created.value());
  // Staying in the model's folder lets the rename replace it in one step on the same file system.
  // "speaker_resnet34.onnx" becomes "speaker_resnet34.onnx.part"; the copy is needed because
  // replace_extension changes its own path.
  const fs::path part = fs::path(model).replace_extension("onnx.part");
  // O_TRUNC discards what an interrupted attempt left, and O_NOFOLLOW refuses a symbolic link at
  // the temporary name.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return storing_failed(errno);
  // A write may take fewer bytes than asked: if 20 of 27 million are taken, the next pass starts
  // at offset 20 million with 7 million left.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() can overwrite errno, so the cause is kept first.
      const int saved = errno;
      ::close(fd);
      return storing_failed(saved);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete data.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return storing_failed(saved);
  }
  if (::close(fd) != 0) return storing_failed(errno);
  if (::rename(part.c_str(), model.c_str()) != 0) return storing_failed(errno);
  // The rename reaches the disk with its folder.
  if (const int dir = ::open(model.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Error download_failed(std::string_view description) {
  return Error("Téléchargement impossible : " + std::string(description));
}

}  // namespace

std::optional<std::string> pinned_speaker_model_sha256() {
  const std::string pinned = ORVENA_SPEAKER_MODEL_SHA256;
  if (pinned == std::string(pinned.size(), '0')) return std::nullopt;
  return pinned;
}

SpeakerModelSource release_speaker_model_source(const WebService& service) {
  SpeakerModelSource source;
  source.url = service.base_url + std::string(kModelPath);
  source.sha256 = pinned_speaker_model_sha256();
  source.client = service.client;
  source.limits.connect_timeout = kDownloadTimeout;
  source.limits.total_timeout = kDownloadTimeout;
  source.limits.max_body_bytes = kMaxModelBytes;
  source.limits.reserve_body_bytes = kExpectedModelBytes;
  return source;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

Status ensure_speaker_model(const fs::path& model, const SpeakerModelSource& source) {
  // Must precede the comparison below: an absent pin and a missing file are both empty optionals,
  // which compare equal and would pass as success.
  if (!source.sha256) return Error(kModelUnavailableText);
  std::lock_guard lock(g_download_mutex);
  // A missing or unreadable file yields none, which never equals the pin, so it leads to a
  // download.
  if (file_sha256(model) == source.sha256) return {};

  http::Request request;
  request.url = source.url;
  const http::Outcome outcome = http::send(request, source.limits, source.client);
  if (const auto* failure = std::get_if<http::TransportFailure>(&outcome)) {
    // A body over the cap cannot be the published file.
    if (failure->body_too_large) return Error(kCorruptModelText);
    return download_failed(failure->message);
  }
  const auto& response = std::get<http::Response>(outcome);
  // Checked before the digest, so an error page is reported by its status and not as a corrupt
  // model.
  if (response.status < 200 || response.status > 299) {
    return download_failed("the server answered " + http::status_text(response.status));
  }
  if (sha256_hex(response.body) != source.sha256) return Error(kCorruptModelText);

  if (Status stored = store_model(model, response.body); !stored) return stored;
  ORVENA_INFO(kLogTarget, "Speaker model downloaded", log::field("path", model.string()));
  return {};
}

}  // namespace orvena::app
