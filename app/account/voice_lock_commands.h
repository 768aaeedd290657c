// The page's Voice Lock commands, over the engine's shared `VoiceLock`: the
// engine mutex is held only to take a counted reference to it.
//   "voicelock_status"          {"model_present","enrolled","enabled","similarity","model_downloadable"}
//   "voicelock_set_enabled"     on needs a model, then a voiceprint; off never fails
//   "voicelock_download_model"  the verified speaker model in place, loaded,
//                               and the enrolled voiceprint set again
// Nothing here is saved: Voice Lock is off after every start.
//
//   RecordJson status = to_json(voicelock_status(state, source));
//   Status on = voicelock_set_enabled(state, true);   // "Modèle vocal non installé." without a model
//   Status ready = voicelock_download_model(state, app.data_dir(), source);
#pragma once

#include <filesystem>
#include <memory>

#include "app/account/speaker_model.h"
#include "app/commands/engine_wrapper.h"
#include "common/error.h"
#include "common/json.h"
#include "engine/voicelock/voice_lock.h"

namespace orvena::app {

inline constexpr const char* kNoModelText = "Modèle vocal non installé.";
inline constexpr const char* kNotEnrolledText = "Voix non enrôlée — lancez une calibration.";

struct VoiceLockStatus {
  bool model_present = false;
  bool enrolled = false;
  bool enabled = false;
  float similarity = 0;  // the worker's last similarity (its thousandths / 1000)
  // A download can bring the model: the build pins its digest. Without one
  // (and no model loaded) the page offers no Voice Lock at all.
  bool model_downloadable = false;
};

// {"model_present":…,"enrolled":…,"enabled":…,"similarity":…,"model_downloadable":…}
RecordJson to_json(const VoiceLockStatus& status);

// The engine's Voice Lock, taken under the engine mutex and used without it.
std::shared_ptr<voicelock::VoiceLock> shared_voice_lock(EngineWrapper& state);

// `source` is where a download would fetch the model from.
VoiceLockStatus voicelock_status(EngineWrapper& state, const SpeakerModelSource& source);

// On: refused without a model ("Modèle vocal non installé."), then without a
// voiceprint ("Voix non enrôlée — lancez une calibration."). Off: the flag
// cleared, a new generation and the gate neutral, every time.
Status voicelock_set_enabled(EngineWrapper& state, bool enabled);

// Sets the voiceprint stored in <data_dir>/voiceprint.json; a missing,
// unreadable or invalid file changes nothing (see read_voiceprint).
void reload_voiceprint(voicelock::VoiceLock& voice_lock, const std::filesystem::path& data_dir);

// The model verified in place (downloaded when needed), then loaded; then the
// voiceprint set again. `data_dir` is the application data directory, or the
// resolver's error, which is the answer.
Status voicelock_download_model(EngineWrapper& state, const Expected<std::filesystem::path>& data_dir,
                                const SpeakerModelSource& source);

}  // namespace orvena::app
