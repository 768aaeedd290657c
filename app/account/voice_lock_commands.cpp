/*
 * Answers the page's status, on/off and download requests by acting on the one VoiceLock that the
 * engine shares. Each command copies the shared pointer under the engine mutex and then works on
 * the object with that mutex released. A download puts the file in place, loads it and sets the
 * voiceprint again, in that order; a failure in either of the first two steps ends it.
 */
#include "app/account/voice_lock_commands.h"

#include <mutex>

#include "engine/voicelock/embedder.h"
#include "engine/voicelock/voiceprint.h"

namespace orvena::app {

RecordJson to_json(const VoiceLockStatus& status) {
  RecordJson json = RecordJson::object();
  json["model_present"] = status.model_present;
  json["enrolled"] = status.enrolled;
  json["enabled"] = status.enabled;
  json["similarity"] = status.similarity;
  json["model_downloadable"] = status.model_downloadable;
  return json;
}

std::shared_ptr<voicelock::VoiceLock> shared_voice_lock(EngineWrapper& state) {
  std::lock_guard lock(state.mutex);
  return state.engine.voice_lock;
}

VoiceLockStatus voicelock_status(EngineWrapper& state, const SpeakerModelSource& source) {
  const auto voice_lock = shared_voice_lock(state);
  // The fields are read one after another, so a change made meanwhile by another thread can show
  // in some of them only. A published similarity of 0.8737 is held as 873 and reported as 0.873.
  return {
      .model_present = voice_lock->model_present(),
      .enrolled = voice_lock->enrolled(),
      .enabled = voice_lock->enabled(),
      .similarity = static_cast<float>(voice_lock->similarity()) / 1000.0f,
      .model_downloadable = source.sha256.has_value(),
  };
}

Status voicelock_set_enabled(EngineWrapper& state, bool enabled) {
  const auto voice_lock = shared_voice_lock(state);
  if (enabled) {
    // The model first: a voiceprint without a model is still "no model".
    if (!voice_lock->model_present()) return Error(kNoModelText);
    if (!voice_lock->enrolled()) return Error(kNotEnrolledText);
  }
  voice_lock->set_enabled(enabled);
  return {};
}

void reload_voiceprint(voicelock::VoiceLock& voice_lock, const std::filesystem::path& data_dir) {
  // No result leaves the voiceprint already set in place, so deleting the file does not unenrol a
  // running engine.
  if (auto print = voicelock::read_voiceprint(voicelock::voiceprint_path(data_dir))) {
    voice_lock.set_voiceprint(std::move(*print));
  }
}

Status voicelock_download_model(EngineWrapper& state, const Expected<std::filesystem::path>& data_dir,
                                const SpeakerModelSource& source) {
  if (!data_dir) return data_dir.error();
  const std::filesystem::path model = voicelock::model_path(*data_dir);
  if (Status ready = ensure_speaker_model(model, source); !ready) return ready;
  // Taken only once the file is in place, so a long transfer never holds the engine mutex.
  const auto voice_lock = shared_voice_lock(state);
  // The page shows the loader's own message, without its causes.
  if (Status loaded = voice_lock->load_model(model); !loaded) return Error(loaded.error().message());
  reload_voiceprint(*voice_lock, *data_dir);
  return {};
}

}  // namespace orvena::app
