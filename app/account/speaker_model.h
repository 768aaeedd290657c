// The speaker model that Voice Lock needs, fetched once on the user's
// request from the web service and kept at
// <data directory>/models/speaker_resnet34.onnx. Only the one published file
// is accepted: its SHA-256 is pinned by the build (ORVENA_SPEAKER_MODEL_SHA256)
// and checked before anything is written in place. The verified bytes go to
// speaker_resnet34.onnx.part, are flushed to disk and renamed over the model,
// so a partial, oversized or corrupt download never replaces the file there.
// Downloads of one process run one after the other: a second one waits, then
// finds the verified file and fetches nothing.
//
//   SpeakerModelSource source = release_speaker_model_source(release_web_service());
//   if (Status ready = ensure_speaker_model(voicelock::model_path(data_dir), source); !ready) show(ready.error().message());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/web_service.h"
#include "common/error.h"

namespace orvena::app {

inline constexpr const char* kCorruptModelText = "Modèle corrompu (empreinte SHA-256 invalide).";
inline constexpr const char* kModelUnavailableText = "Modèle vocal non disponible dans cette version.";

struct SpeakerModelSource {
  std::string url;
  // 64 lowercase hexadecimal characters; none when the build pins no model.
  std::optional<std::string> sha256;
  http::ClientSettings client;
  // 300 s for the whole download; at most 64 MiB read (the rest is not).
  http::Limits limits;
};

// The build's download address (the service's origin followed by
// "/artifacts/models/speaker_resnet34.onnx"), pinned digest and limits.
SpeakerModelSource release_speaker_model_source(const WebService& service);
// The digest the build pins (ORVENA_SPEAKER_MODEL_SHA256); none while the
// build keeps the placeholder of 64 zeros, which is no file's digest.
std::optional<std::string> pinned_speaker_model_sha256();

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Leaves a model with the pinned digest at `model`: keeps the file there when
// its digest matches (no request), else downloads, verifies and stores it.
// Errors: "Modèle vocal non disponible dans cette version." (no digest
// pinned: nothing read or requested), "Téléchargement impossible : {}" (the
// request, or a status outside 2xx), "Modèle corrompu (empreinte SHA-256
// invalide)." (the digest), or the file system's text.
Status ensure_speaker_model(const std::filesystem::path& model, const SpeakerModelSource& source);

}  // namespace orvena::app
