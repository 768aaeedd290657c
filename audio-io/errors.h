// The errors of the device and stream layer, with their fixed English texts.
// Every enumeration has a BackendSpecific variant carrying a description
// (for CoreAudio statuses, the status as a signed decimal number or its
// four-char code); the other variants carry nothing.
//
//   BuildStreamError e = BuildStreamError::stream_config_not_supported();
//   e.to_string();  // "The requested stream configuration is not supported by the device."
#pragma once

#include <string>

#include "common/error.h"
#include "platform/corefoundation/cf_base.h"

namespace orvena::audio_io {

struct BackendSpecificError {
  std::string description;
  std::string to_string() const;
};

// The description of a CoreAudio status: its four-char code when it is one
// ("'!dev' (560227702)"), otherwise the signed decimal number.
std::string status_description(OSStatus status);

#define ORVENA_AUDIO_IO_ERROR_COMMON(Type)                                                          \
  Kind kind;                                                                                        \
  BackendSpecificError err;                                                                         \
  static Type backend_specific(std::string description) {                                           \
    return Type{Kind::BackendSpecific, BackendSpecificError{std::move(description)}};               \
  }                                                                                                 \
  static Type from_status(OSStatus status) { return backend_specific(status_description(status)); } \
  bool operator==(const Type& other) const {                                                        \
    return kind == other.kind && err.description == other.err.description;                          \
  }                                                                                                 \
  std::string to_string() const;                                                                    \
  Error to_error() const { return Error(to_string()); }

struct DevicesError {
  enum class Kind { BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(DevicesError)
};

struct DeviceNameError {
  enum class Kind { BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(DeviceNameError)
};

struct SupportedStreamConfigsError {
  enum class Kind { BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(SupportedStreamConfigsError)
};

struct DefaultStreamConfigError {
  enum class Kind { DeviceNotAvailable, StreamTypeNotSupported, BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(DefaultStreamConfigError)
  static DefaultStreamConfigError device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
  static DefaultStreamConfigError stream_type_not_supported() { return {Kind::StreamTypeNotSupported, {}}; }
};

struct BuildStreamError {
  enum class Kind { DeviceNotAvailable, StreamConfigNotSupported, InvalidArgument, StreamIdOverflow, BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(BuildStreamError)
  static BuildStreamError device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
  static BuildStreamError stream_config_not_supported() { return {Kind::StreamConfigNotSupported, {}}; }
};

struct PlayStreamError {
  enum class Kind { DeviceNotAvailable, BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(PlayStreamError)
};

struct PauseStreamError {
  enum class Kind { BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(PauseStreamError)
};

struct StreamError {
  enum class Kind { DeviceNotAvailable, BackendSpecific };
  ORVENA_AUDIO_IO_ERROR_COMMON(StreamError)
  static StreamError device_not_available() { return {Kind::DeviceNotAvailable, {}}; }
};

#undef ORVENA_AUDIO_IO_ERROR_COMMON

}  // namespace orvena::audio_io
