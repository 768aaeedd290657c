#include "engine/platform/macos.h"

#include <array>
#include <vector>

#include "audio-io/device.h"
#include "audio-io/text.h"
#include "engine/platform/detail/virtual_name.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::engine {
namespace {

constexpr CFIndex kNameBufferSize = 256;

struct KeywordGroup {
  std::array<std::string_view, 13> keywords;
  Transport transport;
};

// Tested in this order; the first group with a hit decides.
constexpr KeywordGroup kKeywordGroups[] = {
    {{"bluetooth", "hands-free", "handsfree", "mains libres", "mains-libres", "airpods", " buds", "wh-1000",
      "wf-1000"},
     Transport::Bluetooth},
    {{"usb"}, Transport::Usb},
    {{"built-in", "builtin", "internal", "intégré", "integre", "interne", "macbook", "microphone array",
      "réseau de microphones", "realtek", "conexant", "smart sound", "cirrus"},
     Transport::Builtin},
};

Transport from_transport_type(UInt32 type) {
  switch (type) {
    case kAudioDeviceTransportTypeUnknown:
      return Transport::Unknown;
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypeBluetoothLE:
      return Transport::Bluetooth;
    case kAudioDeviceTransportTypeBuiltIn:
      return Transport::Builtin;
    case kAudioDeviceTransportTypeUSB:
      return Transport::Usb;
    case kAudioDeviceTransportTypeVirtual:
      return Transport::Virtual;
    default:
      return Transport::Other;
  }
}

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
    if (!configs || configs->empty()) continue;
    auto name = device.name();
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

// The first device with input streams whose name equals `name` byte for byte.
std::optional<std::uint32_t> input_device_named(std::string_view name) {
  for (std::uint32_t id : audio_device_ids()) {
    if (has_input_streams(id) && audio_device_name(id) == name) return id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> audio_device_ids() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr) return {};
  std::vector<std::uint32_t> ids(size / sizeof(std::uint32_t), 0);
  UInt32 returned = static_cast<UInt32>(ids.size() * sizeof(std::uint32_t));
  if (!ids.empty() &&
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &returned, ids.data()) != noErr) {
    return {};
  }
  ids.resize(std::min<std::size_t>(returned / sizeof(std::uint32_t), ids.size()));
  return ids;
}

std::optional<std::string> audio_device_name(std::uint32_t id) {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &name) != noErr || name == nullptr) {
    return std::nullopt;
  }
  char buffer[kNameBufferSize] = {};
  const bool copied = CFStringGetCString(name, buffer, kNameBufferSize, kCFStringEncodingUTF8);
  CFRelease(name);
  if (!copied) return std::nullopt;
  return audio_io::utf8_lossy(buffer);
}

bool has_input_streams(std::uint32_t id) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  return AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) == noErr && size != 0;
}

std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::Builtin: return "builtin";
    case Transport::Usb: return "usb";
    case Transport::Bluetooth: return "bluetooth";
    case Transport::Virtual: return "virtual";
    case Transport::Other: return "other";
    case Transport::Unknown: return "unknown";
  }
  return "unknown";
}

Transport transport_from_name(std::string_view name) {
  if (platform::detail::is_virtual_name(name)) return Transport::Virtual;
  const std::string lowered = platform::detail::to_lower(name);
  for (const KeywordGroup& group : kKeywordGroups) {
    for (std::string_view keyword : group.keywords) {
      if (!keyword.empty() && lowered.find(keyword) != std::string::npos) return group.transport;
    }
  }
  return Transport::Unknown;
}

Transport input_transport(std::string_view name) {
  if (platform::detail::is_virtual_name(name)) return Transport::Virtual;
  const auto id = input_device_named(name);
  if (!id) return transport_from_name(name);
  const AudioObjectPropertyAddress address{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 type = 0;
  UInt32 size = sizeof type;
  if (AudioObjectGetPropertyData(*id, &address, 0, nullptr, &size, &type) != noErr) return transport_from_name(name);
  return from_transport_type(type);
}

std::string virtual_mic_for(std::string_view output_name) {
  if (output_name == kOwnOutput) return std::string(kOwnMicrophone);
  if (output_name.find("VB-Audio Virtual Cable") == std::string_view::npos &&
      output_name.find("CABLE Input") == std::string_view::npos) {
    return std::string(output_name);
  }
  const auto names = input_device_names();
  if (!names) return std::string(kOwnMicrophone);
  const std::string* match = nullptr;
  for (const std::string& name : *names) {
    if (name.find(kOwnMicrophone) != std::string::npos) {
      match = &name;
      break;
    }
  }
  if (match == nullptr) {
    for (const std::string& name : *names) {
      if (name.find("CABLE Output") != std::string::npos) {
        match = &name;
        break;
      }
    }
  }
  if (match == nullptr) return std::string(kOwnMicrophone);
  return match->substr(0, match->find(" ("));
}

Status set_default_input(std::string_view name) {
  const auto id = input_device_named(name);
  if (!id) return Error("Entrée « " + std::string(name) + " » introuvable");
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  const AudioDeviceID device = *id;
  const OSStatus status =
      AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
  if (status != noErr) {
    return Error("CoreAudio a refusé le changement de micro par défaut (code " + std::to_string(status) + ")");
  }
  return {};
}

}  // namespace orvena::engine
