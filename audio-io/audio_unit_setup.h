// The HAL output unit of a stream and the helpers shared by stream building:
// status mapping, stream descriptions and the read-back check.
#pragma once

#include "audio-io/device.h"
#include "audio-io/errors.h"
#include "audio-io/stream_config.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::audio_io {

// A configured, initialised unit for the device (input: EnableIO on bus 1,
// off on bus 0), or the failing status.
Result<AudioUnit, OSStatus> audio_unit_from_device(const Device& device, bool input);

// Releases a unit made by audio_unit_from_device.
void dispose_audio_unit(AudioUnit unit);

// A codec error ('what', 'who?', '!siz', 'nope', '!dat', '!stt', '!buf'), the
// format error 'fmt?' or kAudioUnitErr_FormatNotSupported: the device cannot
// take the format asked for.
bool is_format_status(OSStatus status);

// Codec and format errors and kAudioUnitErr_FormatNotSupported give
// StreamConfigNotSupported; any other status DeviceNotAvailable.
BuildStreamError build_error_from_status(OSStatus status);

// The description a stream of `format` asks its unit for.
AudioStreamBasicDescription stream_description(const StreamConfig& config, SampleFormat format);

// A read-back format a stream can run on: linear PCM and either packed
// 32-bit float, packed signed integer of 8, 16 or 32 bits, or signed 24-bit.
bool is_usable_read_back(const AudioStreamBasicDescription& format);

// Reads 'fsz#' from the unit as (min, max) frames.
Result<SupportedBufferSize, OSStatus> buffer_frame_size_range(AudioUnit unit);

}  // namespace orvena::audio_io
