// libFuzzer target: any bytes as the WAV file of a simulated microphone (read
// through the file system, as the simulator reads it). A take that loads
// plays a few buffers at the device rate and at two others.
// Seeds: platform/coreaudio/fuzz/corpus/wav.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/sim/signal_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::coreaudio::sim;
  const int fd = memfd_create("wav_fuzz", 0);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  auto source = make_wav_source("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!source) return 0;
  std::vector<float> buffer(512 * 2);
  for (const double rate : {48000.0, 8000.0, 384000.0}) {
    (*source)->prepare(rate);
    for (int cycle = 0; cycle < 3; ++cycle) (*source)->render_rt(buffer.data(), 512, 2);
  }
  return 0;
}
