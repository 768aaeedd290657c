/*
 * Turns the layer's error values into the text shown to users. Errors with a kind return a fixed
 * sentence for the known cases and fall back to the wrapped backend error for the rest, while the
 * simpler ones forward to it directly. status_description supplies readable text for a raw
 * OSStatus.
 */
#include "audio-io/errors.h"

#include <cctype>

namespace orvena::audio_io {
namespace {

constexpr const char* kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace

std::string BackendSpecificError::to_string() const {
  return "A backend-specific error has occurred: " + description;
}

std::string status_description(OSStatus status) {
  // Unsigned, so the shifts work on the plain bit pattern; the highest byte comes first, which is
  // the reading order of a four-character code.
  const auto code = static_cast<UInt32>(status);
  const char chars[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                         static_cast<char>(code)};
  bool printable = true;
  // The cast matters because isprint is undefined for negative char values. 560227702 splits into
  // '!', 'd', 'e', 'v' and is shown as '!dev' (560227702), whereas -1 gives four 0xFF bytes and
  // stays -1.
  for (char c : chars) printable = printable && std::isprint(static_cast<unsigned char>(c));
  if (!printable) return std::to_string(status);
  return "'" + std::string(chars, 4) + "' (" + std::to_string(status) + ")";
}

std::string DevicesError::to_string() const { return err.to_string(); }
std::string DeviceNameError::to_string() const { return err.to_string(); }
std::string SupportedStreamConfigsError::to_string() const { return err.to_string(); }
std::string PauseStreamError::to_string() const { return err.to_string(); }

std::string DefaultStreamConfigError::to_string() const {
  switch (kind) {
    case Kind::DeviceNotAvailable:
      return kDeviceNotAvailable;
    case Kind::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case Kind::BackendSpecific:
      // Leaves the switch for the shared return below. With no default label, compilers can warn
      // when a new kind is not handled.
      break;
  }
  return err.to_string();
}

std::string BuildStreamError::to_string() const {
  switch (kind) {
    case Kind::DeviceNotAvailable:
      return kDeviceNotAvailable;
    case Kind::StreamConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case Kind::InvalidArgument:
      return "The requested device does not support this capability (invalid argument)";
    case Kind::StreamIdOverflow:
      return "Adding a new stream ID would cause an overflow";
    case Kind::BackendSpecific:
      break;
  }
  return err.to_string();
}

std::string PlayStreamError::to_string() const {
  // Worded differently from kDeviceNotAvailable, which the other errors use, so text comparisons
  // have to treat it separately.
  if (kind == Kind::DeviceNotAvailable) return "the device associated with the stream is no longer available";
  return err.to_string();
}

std::string StreamError::to_string() const {
  if (kind == Kind::DeviceNotAvailable) return kDeviceNotAvailable;
  return err.to_string();
}

}  // namespace orvena::audio_io
