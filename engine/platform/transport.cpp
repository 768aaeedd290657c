/*
 * Classifies how a microphone is connected. input_transport first rules out loop-back names, then
 * looks for an input device with exactly that name and translates the transport type it reports.
 * When no device matches, or the read fails, transport_from_name searches the lower-cased name for
 * keyword groups in a fixed order. The keyword table is constant and nothing is cached.
 */
#include "engine/platform/transport.h"

#include <array>
#include <string>

#include "engine/platform/detail/virtual_name.h"
#include "engine/platform/device_properties.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::engine::platform {
namespace {

struct KeywordGroup {
  // Sized for the longest group, Builtin with 13 keywords. The Bluetooth group fills 9, leaving 4
  // empty views at its end.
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

// The unknown type has its own case, so it does not become Other; types without a class here, such
// as HDMI, do.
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

}  // namespace

std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::Builtin: return "builtin";
    case Transport::Usb: return "usb";
    case Transport::Bluetooth: return "bluetooth";
    case Transport::Virtual: return "virtual";
    case Transport::Other: return "other";
    case Transport::Unknown: return "unknown";
  }
  // Reached only by a value that is none of the enumerators, for instance one cast from an
  // integer.
  return "unknown";
}

Transport transport_from_name(std::string_view name) {
  if (detail::is_virtual_name(name)) return Transport::Virtual;
  const std::string lowered = detail::to_lower(name);
  for (const KeywordGroup& group : kKeywordGroups) {
    for (std::string_view keyword : group.keywords) {
      // Unused slots hold empty views, and searching for an empty string succeeds at position 0;
      // without the first test every name would match the first group.
      if (!keyword.empty() && lowered.find(keyword) != std::string::npos) return group.transport;
    }
  }
  return Transport::Unknown;
}

Transport input_transport(std::string_view name) {
  // Taken before the lookup, so a name like "USB Cable Mic" is Virtual whatever the device
  // reports.
  if (detail::is_virtual_name(name)) return Transport::Virtual;
  for (std::uint32_t id : audio_device_ids()) {
    // The name must match byte for byte on a device with input streams; nullopt, an unreadable
    // name, never equals it.
    if (!has_input_streams(id) || audio_device_name(id) != name) continue;
    const AudioObjectPropertyAddress address{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 type = 0;
    UInt32 size = sizeof type;
    // Falls back on this first match alone; a later device with the same name is not tried.
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &type) != noErr) return transport_from_name(name);
    return from_transport_type(type);
  }
  return transport_from_name(name);
}

}  // namespace orvena::engine::platform
