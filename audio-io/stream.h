// Capture and render streams on HAL output units.
//
//   auto stream = build_output_stream_raw(
//       device, StreamConfig{2, 48000, BufferSize::Default()}, SampleFormat::F32,
//       [](Data& data, const OutputCallbackInfo& info) { fill(data.as_slice<float>()); },
//       [](StreamError error) { report(error); });
//   if (!stream) return ...;   // BuildStreamError
//   // the stream is already playing; dropping the last handle stops and releases it
//
// The data callbacks run on the device's I/O thread and receive interleaved
// samples of the stream's format; the error callback runs there (a time
// stamp that cannot be converted) or on the notification thread (the device
// was lost: the stream is paused first, then DeviceNotAvailable is
// reported). Streams on a device obtained as the system default get no
// device-lost listener.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "audio-io/device.h"
#include "audio-io/errors.h"
#include "audio-io/result.h"
#include "audio-io/sample_rate.h"
#include "audio-io/stream_config.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::audio_io {

// An interleaved sample buffer of one format.
class Data {
 public:
  Data(void* data, std::size_t len, SampleFormat format) : data_(data), len_(len), format_(format) {}
  SampleFormat sample_format() const { return format_; }
  // Number of samples (not frames).
  std::size_t len() const { return len_; }
  template <class T>
  std::span<T> as_slice() const {
    return {static_cast<T*>(data_), len_};
  }

 private:
  void* data_;
  std::size_t len_;
  SampleFormat format_;
};

using InputDataCallback = std::function<void(const Data&, const InputCallbackInfo&)>;
using OutputDataCallback = std::function<void(Data&, const OutputCallbackInfo&)>;
using ErrorCallback = std::function<void(StreamError)>;

struct StreamInner;

class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamInner> inner) : inner_(std::move(inner)) {}
  // Starts the unit unless it plays already.
  Result<void, PlayStreamError> play();
  // Stops the unit unless it is paused already.
  Result<void, PauseStreamError> pause();
  bool is_playing() const;

 private:
  std::shared_ptr<StreamInner> inner_;
};

Result<Stream, BuildStreamError> build_input_stream_raw(const Device& device, const StreamConfig& config,
                                                        SampleFormat sample_format, InputDataCallback data_callback,
                                                        ErrorCallback error_callback);
Result<Stream, BuildStreamError> build_output_stream_raw(const Device& device, const StreamConfig& config,
                                                         SampleFormat sample_format, OutputDataCallback data_callback,
                                                         ErrorCallback error_callback);

// The host time stamp as a time point on the host clock, or the failing status.
Result<StreamInstant, OSStatus> host_time_to_stream_instant(UInt64 host_time);

}  // namespace orvena::audio_io
