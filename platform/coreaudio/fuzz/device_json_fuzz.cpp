// libFuzzer target: any text as the simulated-device file. What loads stays
// within the documented ranges; a set without files is then built and each
// device runs one I/O cycle of its largest buffer.
// Seeds: platform/coreaudio/fuzz/corpus/device_json.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_check.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace {

using namespace orvena::coreaudio::sim;

bool uses_files(const SimulatedDeviceConfig& device) {
  return (device.input_channels > 0 && device.source.kind == SourceKind::kWav) ||
         (device.output_channels > 0 && device.sink.kind == SinkKind::kWav);
}

void check_ranges(const SimulatedDeviceConfig& device) {
  ORVENA_FUZZ_CHECK(device.input_channels + device.output_channels > 0);
  ORVENA_FUZZ_CHECK(device.input_channels <= 64 && device.output_channels <= 64);
  ORVENA_FUZZ_CHECK(device.sample_rate >= kMinSimulatedRate && device.sample_rate <= kMaxSimulatedRate);
  for (const auto& range : device.available_rates) {
    ORVENA_FUZZ_CHECK(range.mMinimum >= kMinSimulatedRate && range.mMinimum <= range.mMaximum &&
                      range.mMaximum <= kMaxSimulatedRate);
  }
  ORVENA_FUZZ_CHECK(device.min_buffer_frames >= 1 && device.min_buffer_frames <= device.buffer_frames &&
                    device.buffer_frames <= device.max_buffer_frames && device.max_buffer_frames <= 16384);
  ORVENA_FUZZ_CHECK(device.drift_ppm >= -10000.0 && device.drift_ppm <= 10000.0);
  ORVENA_FUZZ_CHECK(device.sink.seconds >= 0.0 &&
                    device.sink.seconds * device.sample_rate * device.output_channels <= double(1 << 26));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = parse_sim_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  double memory_samples = 0.0;
  for (const SimulatedDeviceConfig& device : config->devices) {
    check_ranges(device);
    if (uses_files(device)) return 0;
    if (device.sink.kind == SinkKind::kMemory) {
      memory_samples += device.sink.seconds * device.sample_rate * device.output_channels;
    }
  }
  // A device set that keeps more than 16 MB of played audio is left unbuilt
  // to keep the runs fast.
  if (memory_samples > double(1 << 22)) return 0;
  auto system = SimulatedSystem::create(*config);
  if (!system) return 0;
  for (const auto& device : (*system)->devices()) {
    const UInt32 frames = device->max_buffer_frames();
    std::vector<float> buffer(static_cast<std::size_t>(frames) *
                              std::max(device->input_channels(), device->output_channels()));
    if (device->start_io() != 0) continue;
    if (device->input_channels() > 0) device->read_input_rt({}, frames, buffer.data());
    if (device->output_channels() > 0) device->write_output_rt({}, frames, buffer.data());
    device->stop_io();
  }
  return 0;
}
