/*
 * Answers questions about audio devices by name and switches the default input. CoreAudio is asked
 * for the id list, each id is filtered by input streams and compared by name, and the match is
 * used to read a transport type or set the default. Where no device matches or its transport
 * cannot be read, classification falls back to keywords in the name. Finding the microphone of a
 * loop-back output goes through audio_io's device list instead. No state is kept between calls.
 */
#include "engine/platform/macos.h"

#include <array>

#include "audio-io/device.h"
#include "common/utf8.h"
#include "engine/detail/stream_formats.h"
#include "engine/device_names.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/corefoundation/corefoundation.h"

namespace orvena::engine {
namespace {

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

bool has_input_streams(std::uint32_t id) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // Only the byte size of the stream list is requested; a failed query counts as having no input
  // streams.
  return AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) == 0 && size != 0;
}

// The first device with input streams whose name equals `name` byte for byte.
std::optional<std::uint32_t> input_device_named(std::string_view name) {
  for (std::uint32_t id : audio_device_ids()) {
    // Filtering on streams first lets an output that shares the name be skipped in favour of a
    // later input.
    if (!has_input_streams(id)) continue;
    if (auto device_name = audio_device_name(id); device_name && *device_name == name) return id;
  }
  return std::nullopt;
}

// Plain substring search, case-sensitive, so both the text and the keywords must already be in
// lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> keywords) {
  for (std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view transport_name(Transport transport) {
  // Indexed by the enum's numeric value, so the order must follow Transport: Builtin is 0 and
  // Unknown is 5. A new enumerator needs its entry at the same position.
  static constexpr std::array<std::string_view, 6> kNames = {"builtin", "usb",   "bluetooth",
                                                             "virtual", "other", "unknown"};
  const auto index = static_cast<std::size_t>(transport);
  // A value cast from outside the enum reads "unknown" instead of indexing past the array.
  return index < kNames.size() ? kNames[index] : "unknown";
}

std::vector<std::uint32_t> audio_device_ids() {
  const AudioObjectPropertyAddress address = global(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) return {};
  std::vector<std::uint32_t> ids(size / sizeof(std::uint32_t), 0);
  // In and out: the buffer's capacity going in, the bytes actually written coming back.
  UInt32 returned = static_cast<UInt32>(ids.size() * sizeof(std::uint32_t));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &returned, ids.data()) != 0) {
    return {};
  }
  // Trims ids left at zero when the list shrank between the two calls, and never extends past what
  // was allocated.
  ids.resize(std::min<std::size_t>(returned / sizeof(std::uint32_t), ids.size()));
  return ids;
}

std::optional<std::string> audio_device_name(std::uint32_t id) {
  const AudioObjectPropertyAddress address = global(kAudioObjectPropertyName);
  CFStringRef name = nullptr;
  UInt32 size = sizeof(name);
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &name) != 0 || name == nullptr) return std::nullopt;
  // 256 bytes including the terminating zero; a name whose UTF-8 form needs more makes the copy
  // fail, and the result is nullopt rather than a shortened name.
  std::array<char, 256> buffer{};
  const bool copied = CFStringGetCString(name, buffer.data(), buffer.size(), kCFStringEncodingUTF8);
  // The name was returned with ownership, so it is released on both the copied and the failed
  // path.
  CFRelease(name);
  if (!copied) return std::nullopt;
  return utf8_lossy(std::string_view(buffer.data()));
}

Transport transport_from_name(std::string_view name) {
  // Comes before the other groups, so a loop-back name that also contains "usb" is Virtual.
  if (is_virtual_name(name)) return Transport::Virtual;
  const std::string lower = to_lower_unicode(name);
  // Bluetooth is tested before "usb", so "USB Bluetooth Headset" is Bluetooth. The leading space
  // in " buds" keeps "Earbuds" from matching.
  if (contains_any(lower, {"bluetooth", "hands-free", "handsfree", "mains libres", "mains-libres", "airpods", " buds",
                           "wh-1000", "wf-1000"})) {
    return Transport::Bluetooth;
  }
  if (contains_any(lower, {"usb"})) return Transport::Usb;
  if (contains_any(lower, {"built-in", "builtin", "internal", "intégré", "integre", "interne", "macbook",
                           "microphone array", "réseau de microphones", "realtek", "conexant", "smart sound",
                           "cirrus"})) {
    return Transport::Builtin;
  }
  return Transport::Unknown;
}

Transport input_transport(std::string_view name) {
  // Decided by name before any device lookup, so the transport type a loop-back device reports is
  // not consulted.
  if (is_virtual_name(name)) return Transport::Virtual;
  const std::optional<std::uint32_t> id = input_device_named(name);
  if (!id) return transport_from_name(name);
  const AudioObjectPropertyAddress address = global(kAudioDevicePropertyTransportType);
  UInt32 transport = 0;
  UInt32 size = sizeof(transport);
  if (AudioObjectGetPropertyData(*id, &address, 0, nullptr, &size, &transport) != 0) return transport_from_name(name);
  switch (transport) {
    // A successful read of the unknown type is final and does not fall back to the name: a "USB
    // Mic" reporting it stays Unknown.
    case kAudioDeviceTransportTypeUnknown: return Transport::Unknown;
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypeBluetoothLE: return Transport::Bluetooth;
    case kAudioDeviceTransportTypeBuiltIn: return Transport::Builtin;
    case kAudioDeviceTransportTypeUSB: return Transport::Usb;
    case kAudioDeviceTransportTypeVirtual: return Transport::Virtual;
    // A known transport without a class of its own, such as HDMI, ends here; this is the only
    // source of Other.
    default: return Transport::Other;
  }
}

std::string virtual_mic_for(const std::string& output_name) {
  if (output_name == "ORVENA Output") return "ORVENA Microphone";
  if (output_name.find("VB-Audio Virtual Cable") == std::string::npos &&
      output_name.find("CABLE Input") == std::string::npos) {
    // Not recognised as a loop-back output, so its own name is the answer, whether or not an input
    // has that name.
    return output_name;
  }
  auto devices = audio_io::Devices::create();
  if (!devices) return "ORVENA Microphone";
  std::vector<std::string> inputs;
  for (AudioDeviceID id : devices->ids) {
    const audio_io::Device device{id, false};
    if (!detail::has_streams(device, kAudioObjectPropertyScopeInput)) continue;
    if (auto name = device.name()) inputs.push_back(std::move(*name));
  }
  // The outer loop runs over the wanted names, so ORVENA Microphone beats CABLE Output whatever
  // the order of the devices.
  for (const char* wanted : {"ORVENA Microphone", "CABLE Output"}) {
    for (const std::string& name : inputs) {
      // Cuts the name at " (", so "CABLE Output (VB-Audio Virtual Cable)" gives "CABLE Output";
      // with no " (" the full name is returned.
      if (name.find(wanted) != std::string::npos) return name.substr(0, name.find(" ("));
    }
  }
  return "ORVENA Microphone";
}

Status set_default_input(const std::string& name) {
  // Resolved before anything is written, so an unknown name leaves the current default untouched.
  const std::optional<std::uint32_t> id = input_device_named(name);
  if (!id) return Error("Entrée « " + name + " » introuvable");
  const AudioObjectPropertyAddress address = global(kAudioHardwarePropertyDefaultInputDevice);
  const AudioObjectID device = *id;
  const OSStatus status =
      AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof(device), &device);
  if (status != 0) {
    return Error("CoreAudio a refusé le changement de micro par défaut (code " + std::to_string(status) + ")");
  }
  return {};
}

}  // namespace orvena::engine
