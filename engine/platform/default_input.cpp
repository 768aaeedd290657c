/*
 * Pairs loop-back outputs with the input that carries their sound, and changes the system default
 * input. virtual_mic_for answers from the output name alone unless it looks like a VB-Audio cable;
 * then it searches the names gathered through audio_io. set_default_input instead walks the ids
 * from audio_device_ids and writes the first match to CoreAudio. The two share no state.
 */
#include "engine/platform/default_input.h"

#include <vector>

#include "audio-io/device.h"
#include "engine/platform/device_properties.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::engine::platform {
namespace {

constexpr std::string_view kOwnOutput = "ORVENA Output";
constexpr std::string_view kOwnMicrophone = "ORVENA Microphone";

// Names of the devices with a readable, non-empty input configuration, in enumeration order.
std::optional<std::vector<std::string>> input_device_names() {
  auto devices = audio_io::Devices::create();
  if (!devices) return std::nullopt;
  std::vector<std::string> names;
  for (AudioDeviceID id : devices->ids) {
    const audio_io::Device device{id, false};
    auto configs = audio_io::supported_configs(device, kAudioObjectPropertyScopeInput);
    // A device without input configurations cannot be a microphone, and a failed query drops that
    // one device instead of ending the scan.
    if (!configs || configs->empty()) continue;
    auto name = device.name();
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

std::string virtual_mic_for(std::string_view output_name) {
  if (output_name == kOwnOutput) return std::string(kOwnMicrophone);
  if (output_name.find("VB-Audio Virtual Cable") == std::string_view::npos &&
      output_name.find("CABLE Input") == std::string_view::npos) {
    // An output with no cable wording comes back under its own name, without checking that such an
    // input exists.
    return std::string(output_name);
  }
  const auto names = input_device_names();
  if (!names) return std::string(kOwnMicrophone);
  // Points into names, so the result must be copied out before names is destroyed.
  const std::string* match = nullptr;
  for (const std::string& name : *names) {
    if (name.find(kOwnMicrophone) != std::string::npos) {
      match = &name;
      break;
    }
  }
  // A separate second pass, so that an ORVENA microphone wins even when CABLE Output is enumerated
  // before it.
  if (match == nullptr) {
    for (const std::string& name : *names) {
      if (name.find("CABLE Output") != std::string::npos) {
        match = &name;
        break;
      }
    }
  }
  if (match == nullptr) return std::string(kOwnMicrophone);
  // "CABLE Output (VB-Audio Virtual Cable)" becomes "CABLE Output"; without " (" find gives npos
  // and the whole name is kept.
  return match->substr(0, match->find(" ("));
}

Status set_default_input(std::string_view name) {
  for (std::uint32_t id : audio_device_ids()) {
    // An unreadable name is nullopt, which is unequal to every string, so that device is passed
    // over.
    if (!has_input_streams(id) || audio_device_name(id) != name) continue;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const AudioDeviceID device = id;
    const OSStatus status =
        AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
    if (status != noErr) {
      return Error("CoreAudio a refusé le changement de micro par défaut (code " + std::to_string(status) + ")");
    }
    return {};
  }
  return Error("Entrée « " + std::string(name) + " » introuvable");
}

}  // namespace orvena::engine::platform
