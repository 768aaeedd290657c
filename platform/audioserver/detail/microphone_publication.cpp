#include "platform/audioserver/detail/microphone_publication.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/realtime_log.h"
#include "platform/audioserver/detail/feed_resume.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/object_name.h"
#include "platform/corefoundation/cf_string.h"

namespace orvena::audioserver::detail {
namespace {

namespace pulse = coreaudio::pulse;

constexpr const char* kTarget = "orvena::audioserver";
constexpr const char* kMarker = "orvena.published=microphone";
// The connection of the program that publishes the microphone carries this
// property; the server forgets it when that program ends, however it ends.
constexpr const char* kOwnerProperty = "orvena.owns";
constexpr const char* kOwnerValue = "microphone";
// What one request may ask for at most: a second (a server that stalled that
// long asks for all it skipped at once).
constexpr double kFifoSeconds = 1.0;
// The feed sink is the program's own way into the source, not an output for
// anyone: its name says so in the desktop's language, and it is marked
// virtual where the server knows the mark (PipeWire). A stream that another
// program plays into it anyway is sent away (see PublicationWatch).
constexpr const char* kFeedSinkDescription = "ORVENA (interne, ne pas choisir)";
constexpr const char* kFeedSinkMarks = "node.virtual=true";
// PipeWire's PulseAudio server runs its graph in cycles no longer than the
// shortest request or fragment of its streams, and in cycles of 256 frames
// it drops a cycle of a stream's audio now and then, whichever program's:
// the feed never asks for less than this.
constexpr std::uint32_t kPipeWireSmallestRequest = 512;
// While nothing plays into the driver, the feed keeps this much of the
// loop-back's silence in the server: a late request does not run it dry,
// and the engine, once it starts, is not heard much later for it.
constexpr double kIdleSeconds = 0.02;


// The first HAL input device of that name, or none.
std::optional<AudioObjectID> find_input(const std::string& name) {
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != 0) return std::nullopt;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data()) != 0) {
    return std::nullopt;
  }
  ids.resize(size / sizeof(AudioObjectID));
  const AudioObjectPropertyAddress layout{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                          kAudioObjectPropertyElementMain};
  for (AudioObjectID id : ids) {
    AudioBufferList buffers{};
    UInt32 layout_size = sizeof buffers;
    if (AudioObjectGetPropertyData(id, &layout, 0, nullptr, &layout_size, &buffers) != 0 ||
        buffers.mNumberBuffers == 0 || buffers.mBuffers[0].mNumberChannels == 0) {
      continue;
    }
    if (coreaudio::object_name(id) == name) return id;
  }
  return std::nullopt;
}

// A device's global property of type T, or T{} when it cannot be read.
template <class T>
T device_property(AudioObjectID device, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  T value{};
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) != 0) return T{};
  return value;
}

UInt32 buffer_frame_size(AudioObjectID device) {
  return device_property<UInt32>(device, kAudioDevicePropertyBufferFrameSize);
}

Float64 nominal_rate(AudioObjectID device) {
  return device_property<Float64>(device, kAudioDevicePropertyNominalSampleRate);
}

std::string channel_map(UInt32 channels) { return channels == 1 ? "mono" : channels == 2 ? "front-left,front-right" : ""; }

// The process id of another program whose connection claims the published
// microphone ("" when its connection does not say), or none.
Expected<std::optional<std::string>> other_owner(pulse::Client& client) {
  auto clients = client.clients();
  if (!clients) return Error("Cannot list the sound server's clients", std::move(clients).error());
  const std::uint32_t own = client.index();
  for (const pulse::ClientInfo& other : *clients) {
    if (other.index != own && other.owns == kOwnerValue) return std::optional<std::string>(other.process_id);
  }
  return std::optional<std::string>();
}

}  // namespace

MicrophonePublication::MicrophonePublication(std::unique_ptr<pulse::Client> client) : client_(std::move(client)) {}

Expected<std::unique_ptr<MicrophonePublication>> MicrophonePublication::make(
    SoundServerMicrophoneSettings settings, std::function<void(PublicationLoss)> lost, PublishFailure& failure) {
  failure = PublishFailure::kNoDevice;
  const auto device = find_input(settings.device);
  if (!device) return Error("No input device \"" + settings.device + "\" to publish");
  const auto rate = static_cast<UInt32>(nominal_rate(*device));
  if (rate == 0) return Error("The rate of \"" + settings.device + "\" cannot be read");
  pulse::ClientSettings watching = settings.client;
  watching.name = std::string(settings.client.name) + " watch";
  watching.realtime_priority = 0;
  watching.thread_name = "orvena-mic-watch";
  auto client = pulse::Client::connect(std::move(settings.client));
  failure = PublishFailure::kServerAway;
  if (!client) return Error("Cannot publish \"" + settings.device + "\"", std::move(client).error());
  failure = PublishFailure::kRefused;
  // Published in mono, as the engine makes it (the same voice is on every
  // channel of the driver's microphone; the capture keeps the first). Both
  // servers hand a mono source to mono and stereo recorders alike at its
  // level, where PipeWire sums a stereo one into a mono recorder 3 dB above
  // it, over full scale at the engine's peaks.
  constexpr UInt32 channels = 1;
  std::unique_ptr<MicrophonePublication> published(new MicrophonePublication(std::move(*client)));
  // Told on a loop thread; the owner drops this publication on a thread of its own.
  published->lost_ = std::move(lost);
  published->client_->set_disconnect_handler(
      [p = published.get()] { p->tell_lost(PublicationLoss::kConnection); });
  if (Status made = published->adopt_or_load(rate, channels); !made) {
    return Error("Cannot publish \"" + settings.device + "\"", std::move(made).error());
  }
  // The feed ticks the driver devices' clock in cycles of their own buffer
  // size; a device that does not say gets the smallest the audio server runs.
  published->cycle_frames_ = buffer_frame_size(*device);
  if (published->cycle_frames_ == 0) published->cycle_frames_ = 16;
  auto clock = coreaudio::drive_device_clock(*device);
  if (!clock) return Error("Cannot publish \"" + settings.device + "\"", std::move(clock).error());
  published->clock_ = std::move(*clock);
  if (Status captured = published->start_capture(*device, rate, channels); !captured) {
    return Error("Cannot publish \"" + settings.device + "\"", std::move(captured).error());
  }
  if (Status fed = published->open_feed(rate, channels, settings.server_buffer_frames, settings.request_frames);
      !fed) {
    return Error("Cannot publish \"" + settings.device + "\"", std::move(fed).error());
  }
  auto watch = PublicationWatch::start(
      std::move(watching),
      {.sink_module = published->sink_module_, .source_module = published->source_module_,
       .feed_client = published->client_->index()},
      [p = published.get()](PublicationLoss loss) { p->tell_lost(loss); });
  if (!watch) return Error("Cannot publish \"" + settings.device + "\"", std::move(watch).error());
  published->watch_ = std::move(*watch);
  // What the engine plays is heard two cycles later through the loop-back,
  // and then after what the feed holds in the server (it says so itself).
  // PipeWire's graph adds a cycle and a half of its own: it hands a
  // recorder what its sink took from the feed a cycle later, and it takes a
  // whole cycle out of the feed's buffer as the cycle starts, right before
  // it asks for more, so that what it holds stands still between two
  // requests where the engine's reading of it (DrivenOutput::held) runs
  // down, half a cycle lower on average. Only the estimate counts that half
  // cycle: the cushion the engine keeps stays whole.
  const std::size_t graph = published->client_->on_pipewire() ? published->smallest_hold_ * 3 / 2 : 0;
  published->clock_->set_latency_frames(static_cast<UInt32>(2 * published->cycle_frames_ + graph));
  ORVENA_INFO(kTarget, "Virtual microphone published in the sound server", log::field("source", kSourceName),
              log::field("reused", published->reused_));
  return published;
}

// The server answers an unload before it takes the module away. A feed sink
// loaded meanwhile under the old one's name would be renamed, and the source
// remapped from "<name>.monitor" would find no such monitor.
Status MicrophonePublication::wait_until_unloaded(const std::vector<pulse::ModuleInfo>& unloaded) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto modules = client_->modules();
    if (!modules) return Error("Cannot list the sound server's modules", std::move(modules).error());
    const bool gone = std::none_of(modules->begin(), modules->end(), [&](const pulse::ModuleInfo& module) {
      return std::any_of(unloaded.begin(), unloaded.end(),
                         [&](const pulse::ModuleInfo& old) { return old.index == module.index; });
    });
    if (gone) return {};
    if (std::chrono::steady_clock::now() > give_up) {
      return Error("The sound server kept what an earlier run left in it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status MicrophonePublication::adopt_or_load(UInt32 rate, UInt32 channels) {
  // Claimed before looking: of two programs that start together, at least
  // one sees the other's claim, so two never share the pair. What a program
  // that still runs published is never taken over or removed.
  if (Status claimed = client_->set_property(kOwnerProperty, kOwnerValue); !claimed) {
    return Error("Cannot claim the published microphone", std::move(claimed).error());
  }
  auto owner = other_owner(*client_);
  if (!owner) return std::move(owner).error();
  if (*owner) {
    return Error("Another ORVENA that is still running publishes it" +
                 ((*owner)->empty() ? std::string() : " (process " + **owner + ")"));
  }
  auto modules = client_->modules();
  if (!modules) return Error("Cannot list the sound server's modules", std::move(modules).error());
  std::vector<pulse::ModuleInfo> leftovers;
  for (const auto& module : *modules) {
    if (module.argument.find(kMarker) != std::string::npos) leftovers.push_back(module);
  }
  const auto sink = std::find_if(leftovers.begin(), leftovers.end(), [](const pulse::ModuleInfo& m) {
    return m.name == "module-null-sink" &&
           m.argument.find(std::string("sink_name=") + kFeedSinkName + " ") != std::string::npos;
  });
  const auto source = std::find_if(leftovers.begin(), leftovers.end(), [](const pulse::ModuleInfo& m) {
    return m.name == "module-remap-source" &&
           m.argument.find(std::string("source_name=") + kSourceName + " ") != std::string::npos;
  });
  bool same_format = false;
  if (auto sinks = client_->sinks(); sinks && leftovers.size() == 2 && sink != leftovers.end() &&
                                      source != leftovers.end()) {
    same_format = std::any_of(sinks->begin(), sinks->end(), [&](const pulse::DeviceInfo& s) {
      return s.name == kFeedSinkName && s.rate == rate && s.channels == channels;
    });
  }
  if (same_format) {
    sink_module_ = sink->index;
    source_module_ = source->index;
    reused_ = true;
    return {};
  }
  // Sources first: the remapped source goes with its sink anyway.
  std::stable_sort(leftovers.begin(), leftovers.end(),
                   [](const auto& a, const auto& b) { return a.name == "module-remap-source" && b.name != a.name; });
  for (const auto& module : leftovers) {
    ORVENA_INFO(kTarget, "Removing what an earlier run left in the sound server", log::field("module", module.name));
    // Unloading the sink may already have taken its source along.
    (void)client_->unload_module(module.index);
  }
  if (Status gone = wait_until_unloaded(leftovers); !gone) return gone;

  const std::string map = channel_map(channels);
  const std::string map_argument = map.empty() ? "" : " channel_map=" + map;
  const std::string sink_arguments =
      std::string("sink_name=") + kFeedSinkName + " format=float32le rate=" + std::to_string(rate) +
      " channels=" + std::to_string(channels) + map_argument +
      " sink_properties='device.description=\"" + kFeedSinkDescription + "\" " + kFeedSinkMarks + " " + kMarker + "'";
  // A sink that rewinds plays again, after an underrun, part of what it had
  // already handed to the recorders, and they hold that much more delay from
  // then on. Servers that cannot turn rewinds off take the sink without it.
  auto sink_module = client_->load_module("module-null-sink", sink_arguments + " norewinds=1");
  if (!sink_module) sink_module = client_->load_module("module-null-sink", sink_arguments);
  if (!sink_module) return Error("Cannot create the microphone's feed", std::move(sink_module).error());
  sink_module_ = *sink_module;
  auto source_module = client_->load_module(
      "module-remap-source", std::string("source_name=") + kSourceName + " master=" + kFeedSinkName + ".monitor" +
                                 map_argument + " source_properties='device.description=\"ORVENA Microphone\" " +
                                 "device.icon_name=audio-input-microphone " + kMarker + "'");
  if (!source_module) return Error("Cannot create the microphone source", std::move(source_module).error());
  source_module_ = *source_module;
  return {};
}

Status MicrophonePublication::open_feed(UInt32 rate, UInt32 channels, std::uint32_t buffer_frames,
                                        std::uint32_t request_frames) {
  if (client_->on_pipewire()) request_frames = std::max(request_frames, kPipeWireSmallestRequest);
  const std::size_t frame_bytes = channels * sizeof(float);
  granule_frames_ = pulse::whole_microsecond_frames(rate);
  rate_ = rate;
  idle_frames_ = static_cast<std::size_t>(kIdleSeconds * rate);
  pulse::Client::Lock lock(*client_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, kFeedStreamProperty, "1");
  feed_ = pa_stream_new_with_proplist(client_->context(), "voix nettoyée", &spec, nullptr, properties);
  pa_proplist_free(properties);
  if (feed_ == nullptr) return Error("Cannot create the feed stream");
  pa_stream_set_write_callback(feed_, &MicrophonePublication::on_write, this);
  pa_stream_set_underflow_callback(feed_, &MicrophonePublication::on_underflow, this);
  pa_stream_set_state_callback(feed_, &MicrophonePublication::on_feed_state, this);
  // No prebuffering: a request the server finds unanswered plays silence and
  // the stream goes on from where it would have been. The buffer stays as
  // it was opened: the server answers a change with an underrun. Early
  // requests: the sink plays a request ahead of its clock, not half the
  // buffer, which the feed only fills as far as the engine has audio.
  const auto any = static_cast<std::uint32_t>(-1);
  const pa_buffer_attr attr{.maxlength = any,
                            .tlength = static_cast<std::uint32_t>(buffer_frames * frame_bytes),
                            .prebuf = 0,
                            .minreq = static_cast<std::uint32_t>(request_frames * frame_bytes),
                            .fragsize = any};
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(feed_, kFeedSinkName, &attr, flags, nullptr, nullptr) < 0) {
    return Error("Cannot connect the feed stream: " + client_->last_error_locked());
  }
  pa_stream* feed = feed_;
  Status ready = client_->wait_locked(
      [feed] {
        const pa_stream_state_t state = pa_stream_get_state(feed);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      "opening the feed stream");
  if (!ready) return ready;
  if (pa_stream_get_state(feed_) != PA_STREAM_READY) {
    return Error("The feed stream failed: " + client_->last_error_locked());
  }
  if (!know_buffer_rt(feed_)) return Error("The sound server did not say the feed's buffer");
  feed_opened_ = true;
  return {};
}

// The server can ask for audio before the stream's opening has returned:
// until the granted buffer is known, what it asks for cannot be read (all
// of it would seem late).
bool MicrophonePublication::know_buffer_rt(pa_stream* stream) noexcept {
  if (buffer_frames_ != 0) return true;
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
  if (granted == nullptr || granted->tlength == 0) return false;
  const auto frame_bytes = static_cast<std::uint32_t>(channels_ * sizeof(float));
  buffer_frames_ = granted->tlength / frame_bytes;
  smallest_hold_ = std::max<std::size_t>(granted->minreq / frame_bytes, granule_frames_);
  return buffer_frames_ != 0;
}

// The client's loop thread: the server ended the feed (its sink went away)
// or the connection (then the disconnect handler has told it already).
void MicrophonePublication::on_feed_state(pa_stream* stream, void* data) {
  auto& self = *static_cast<MicrophonePublication*>(data);
  self.client_->signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!self.feed_opened_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
  self.tell_lost(self.client_->connected() ? PublicationLoss::kRemoved : PublicationLoss::kConnection);
}

void MicrophonePublication::tell_lost(PublicationLoss loss) {
  if (loss_told_.exchange(true, std::memory_order_acq_rel)) return;
  lost_(loss);
}

bool MicrophonePublication::connected() const { return client_->connected() && watch_ && watch_->connected(); }

Status MicrophonePublication::start_capture(AudioObjectID device, UInt32 rate, UInt32 channels) {
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  if (AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit_) != 0) {
    return Error("Cannot create the capture unit");
  }
  channels_ = channels;
  // Big enough for the largest cycle the audio server's devices run.
  capture_buffer_samples_ = 4096 * static_cast<std::size_t>(channels);
  capture_buffer_ = std::make_unique<float[]>(capture_buffer_samples_);
  fifo_ = std::make_unique<pulse::FrameFifo>(channels, static_cast<std::size_t>(kFifoSeconds * rate) + 4096);
  const UInt32 on = 1;
  const UInt32 off = 0;
  const AudioStreamBasicDescription format{static_cast<Float64>(rate), kAudioFormatLinearPCM,
                                           kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels,
                                           channels, 32, 0};
  const AURenderCallbackStruct callback{&MicrophonePublication::on_input, this};
  OSStatus status = AudioUnitInitialize(unit_);
  if (status == 0) status = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
  if (status == 0) status = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4);
  if (status == 0) {
    status = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                  sizeof device);
  }
  if (status == 0) {
    status = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format,
                                  sizeof format);
  }
  if (status == 0) {
    status = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                  &callback, sizeof callback);
  }
  if (status == 0) status = AudioOutputUnitStart(unit_);
  if (status != 0) return Error("Cannot capture the driver's microphone (status " + std::to_string(status) + ")");
  return {};
}

MicrophonePublication::~MicrophonePublication() {
  client_->set_disconnect_handler(nullptr);
  watch_.reset();
  // The feed first: with no more requests nothing ticks the clock, and the
  // capture unit and the clock can go.
  {
    pulse::Client::Lock lock(*client_);
    if (feed_ != nullptr) {
      pa_stream_set_write_callback(feed_, nullptr, nullptr);
      pa_stream_set_underflow_callback(feed_, nullptr, nullptr);
      pa_stream_set_state_callback(feed_, nullptr, nullptr);
      if (gap_timing_ != nullptr) {
        pa_operation_cancel(gap_timing_);
        pa_operation_unref(gap_timing_);
        gap_timing_ = nullptr;
      }
      if (pa_stream_get_state(feed_) == PA_STREAM_READY) pa_stream_disconnect(feed_);
      pa_stream_unref(feed_);
      feed_ = nullptr;
    }
  }
  if (unit_ != nullptr) {
    AudioOutputUnitStop(unit_);
    AudioUnitUninitialize(unit_);
    AudioComponentInstanceDispose(unit_);
  }
  clock_.reset();
  if (!client_->connected()) return;
  // What the desktop removed itself (or took along with the sink) is gone already.
  auto modules = client_->modules();
  if (!modules) return;
  for (std::uint32_t module : {source_module_, sink_module_}) {
    const bool there = std::any_of(modules->begin(), modules->end(),
                                   [module](const pulse::ModuleInfo& m) { return m.index == module; });
    if (module == PA_INVALID_INDEX || !there) continue;
    if (Status unloaded = client_->unload_module(module); !unloaded && module == sink_module_) {
      ORVENA_WARN(kTarget, "The virtual microphone stays in the sound server", log::field("error", unloaded.error().chain()));
    }
  }
}

AudioDeviceIOSlips MicrophonePublication::slips() const {
  return clock_ ? clock_->slips().snapshot() : AudioDeviceIOSlips{};
}

// Inside a tick of the feed, on the client's loop thread: the capture unit's
// cycle of the driver's microphone.
OSStatus MicrophonePublication::on_input(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                                         UInt32 bus, UInt32 frames, AudioBufferList*) {
  auto& self = *static_cast<MicrophonePublication*>(data);
  const std::size_t samples = std::min<std::size_t>(static_cast<std::size_t>(frames) * self.channels_,
                                                    self.capture_buffer_samples_);
  AudioBufferList list{1, {{self.channels_, static_cast<UInt32>(samples * sizeof(float)), self.capture_buffer_.get()}}};
  if (const OSStatus status = AudioUnitRender(self.unit_, flags, time, bus, frames, &list); status != 0) return status;
  (void)self.fifo_->push(std::span<const float>(self.capture_buffer_.get(), samples));
  return 0;
}

// The client's loop thread: the server asks for audio. Each tick runs the
// engine's output into the loop-back and the capture out of it; what the
// capture read goes to the server at once. While the engine plays into the
// driver, the ticks go as far as it has audio ready (the rest of the request
// waits for the next one, a few milliseconds later), so that its cushion
// sits in the server, where it rides out a stall of the machine or of the
// server's relay. Allocates nothing and waits for nothing beyond libpulse's
// own work.
void MicrophonePublication::on_write(pa_stream* stream, std::size_t wanted, void* data) {
  auto& self = *static_cast<MicrophonePublication*>(data);
  pulse::FrameFifo& fifo = *self.fifo_;
  coreaudio::DrivenOutput& output = self.clock_->output();
  if (!self.know_buffer_rt(stream)) return;
  const std::size_t wanted_frames = wanted / (fifo.channels() * sizeof(float));
  const bool client = output.has_client();
  if (const std::uint32_t generation = output.client_generation(); generation != self.client_generation_) {
    self.client_generation_ = generation;
    self.priming_ = true;
    self.heard_ = false;
    self.gap_.reset();
    self.unclaimed_late_.reset();
    self.filling_in_ = false;
  }
  // The server holds its buffer less what it asks for. After an underrun it
  // asks for more than the buffer: the stretch it played as silence beyond
  // what the feed had written, which it will drop as late. Silence answers
  // it at once, so the engine's audio is not spent on it; once the engine
  // had been heard, it pushes the rest later (the gap itself is counted
  // where the server says it ran dry).
  const std::size_t late =
      (wanted_frames > self.buffer_frames_ ? wanted_frames - self.buffer_frames_ : 0) / self.granule_frames_ *
      self.granule_frames_;
  const std::size_t held = self.buffer_frames_ - std::min(wanted_frames, self.buffer_frames_);
  const std::uint64_t now_ns = coreaudio::HostClock::instance().now_ns();
  self.request_interval_ns_ = self.last_request_ns_ == 0 ? 0 : now_ns - self.last_request_ns_;
  self.last_request_ns_ = now_ns;
  self.held_at_request_ = held;
  self.ready_at_request_ = client ? output.ready_frames() : 0;
  if (held < self.held_after_answer_) self.server_playing_ = true;
  std::size_t late_written = 0;
  if (late > 0) {
    const std::uint64_t late_from = self.written_frames_;
    late_written = pulse::write_from_fifo_rt(stream, late, fifo, self.granule_frames_);
    self.written_frames_ += late_written;
    if (client && self.heard_) {
      self.clock_->slips().add_frames_rt(late, 0);
      if (self.gap_) {
        self.gap_->late += late;
        self.gap_->audio_since_late = false;
      } else if (self.unclaimed_late_) {
        self.unclaimed_late_->frames += late;
      } else {
        self.unclaimed_late_ = LateSilence{late_from, late};
      }
    }
  }
  std::size_t room = 0;  // what may go to the server now
  if (!client) {
    // Nothing plays into the driver: a little of the loop-back's silence
    // keeps the server from running dry, and a client that starts is not
    // heard much later for it.
    room = held < self.idle_frames_ ? self.idle_frames_ - held : 0;
  } else {
    if (held == 0) self.priming_ = true;
    if (self.priming_ && !prime_rt(self, output, held, now_ns)) {
      const std::size_t filled = self.fill_in_rt(stream, held, output);
      self.held_after_answer_ = held + late_written + filled;
      self.clock_->announce_slips_rt();
      return;
    }
    room = self.buffer_frames_ - held;
  }
  while (fifo.available() + self.cycle_frames_ <= std::min(room, fifo.capacity()) &&
         (!client || output.ready_frames() >= self.cycle_frames_)) {
    const std::size_t before = fifo.available();
    self.clock_->tick_rt(self.cycle_frames_);
    // A tick that captured nothing (the plug-in went away) leaves silence.
    if (fifo.available() == before) fifo.push_silence(self.cycle_frames_);
  }
  const std::size_t frames = pulse::write_from_fifo_rt(
      stream, std::min(fifo.available(), room) / self.granule_frames_ * self.granule_frames_, fifo,
      self.granule_frames_);
  self.written_frames_ += frames;
  std::size_t filled = 0;
  if (client) {
    if (frames > 0) self.heard_ = true;
    if (frames > 0 && self.gap_) {
      self.gap_->audio_since_late = true;
      self.ask_where_the_gap_ended(stream);
    }
    filled = self.fill_in_rt(stream, held + frames, output);
    // What the server holds now, and what the capture read and waits here.
    output.set_held(static_cast<double>(held + frames + filled + fifo.available()), now_ns, self.rate_);
  }
  self.held_after_answer_ = held + late_written + frames + filled;
  if (self.server_playing_ && (self.heard_ || !client)) self.sounding_.store(true, std::memory_order_relaxed);
  self.clock_->announce_slips_rt();
  self.longest_request_work_ns_ =
      std::max(self.longest_request_work_ns_, coreaudio::HostClock::instance().now_ns() - now_ns);
}

// The client's loop thread, after an answer that leaves the server `held`
// frames: less than it takes in one cycle, and it would play a cycle short.
// PipeWire's server then plays what it has and silence for the rest, and the
// remapped source behind the sink starts to gather delay, a little more at
// each short cycle (seconds of it after a while). The feed fills in silence
// instead, ahead of whatever comes next, so that the server always has whole
// cycles: the same silence a listener would have heard, counted as such,
// with its first stretch logged. The engine's audio then waits for its whole
// cushion (feed_resume), so that a level that ran this low comes back at
// once rather than one short cycle after the other. The frames written.
std::size_t MicrophonePublication::fill_in_rt(pa_stream* stream, std::size_t held,
                                              coreaudio::DrivenOutput& output) noexcept {
  if (held >= smallest_hold_) return 0;
  const std::size_t wanted = (smallest_hold_ - held + granule_frames_ - 1) / granule_frames_ * granule_frames_;
  const std::size_t ready = output.ready_frames();
  const std::size_t audio = fifo_->available();  // what the capture read goes first
  const std::size_t written = pulse::write_from_fifo_rt(stream, wanted, *fifo_, granule_frames_);
  written_frames_ += written;
  priming_ = true;
  const std::size_t silence = written - std::min(written, audio);
  if (!heard_) return written;
  if (gap_ || unclaimed_late_) {
    // Inside a gap the server told of: the silence it plays until the audio
    // is back is counted whole where the gap ends (on_gap_timing), this
    // silence with it, and a server catching up drops some of it unheard.
  } else if (!filling_in_) {
    clock_->slips().glitch_rt(silence, 0);
    const double ms_per_frame = 1000.0 / rate_;
    ORVENA_RT_WARN(kTarget, "The published microphone's audio came short of the sound server's cycle: silence filled in",
                   log::rt_field("held_ms", log::rt_fixed(static_cast<double>(held) * ms_per_frame, 1)),
                   log::rt_field("ready_ms", log::rt_fixed(static_cast<double>(ready) * ms_per_frame, 1)),
                   log::rt_field("cycle_ms", log::rt_fixed(static_cast<double>(smallest_hold_) * ms_per_frame, 1)));
  } else {
    clock_->slips().add_frames_rt(silence, 0);
  }
  filling_in_ = true;
  return written;
}

// The client's loop thread: the server ran dry, once the engine had been
// heard: a gap in "ORVENA Microphone". It lasts until the feed's audio
// reaches the server again. Of the silence played, the stretch the server
// asked for as late (on_write) pushed the engine's audio later; the rest
// replaced audio that the feed had written and the server dropped as late.
// Writes pass through the server's main thread, which the machine can hold
// off while the server's device thread plays on, and the first audio after
// a late stretch arrives as the server has moved on. No request tells of
// those; the server's read index once that audio is in bounds them.
void MicrophonePublication::on_underflow(pa_stream* stream, void* data) {
  auto& self = *static_cast<MicrophonePublication*>(data);
  if (!self.clock_->output().has_client() || !self.heard_) return;
  self.clock_->slips().glitch_rt(0, 0);
  const std::int64_t index = pa_stream_get_underflow_index(stream);
  const double ms_per_frame = 1000.0 / self.rate_;
  const std::uint64_t now_ns = coreaudio::HostClock::instance().now_ns();
  ORVENA_RT_WARN(kTarget, "The sound server ran out of the published microphone's audio",
                 log::rt_field("at_frame", index < 0 ? std::int64_t{-1} : static_cast<std::int64_t>(self.frame_at(index))),
                 log::rt_field("held_ms", log::rt_fixed(static_cast<double>(self.held_at_request_) * ms_per_frame, 1)),
                 log::rt_field("ready_ms", log::rt_fixed(static_cast<double>(self.ready_at_request_) * ms_per_frame, 1)),
                 log::rt_field("request_gap_ms", log::rt_fixed(static_cast<double>(self.request_interval_ns_) / 1e6, 1)),
                 log::rt_field("since_request_ms",
                               log::rt_fixed(static_cast<double>(now_ns - self.last_request_ns_) / 1e6, 1)),
                 log::rt_field("longest_request_work_ms",
                               log::rt_fixed(static_cast<double>(self.longest_request_work_ns_) / 1e6, 1)));
  self.longest_request_work_ns_ = 0;
  if (self.gap_) {
    // The server ran dry again before the end of the last gap was known: a
    // server catching up after a stall runs through what arrives and dries
    // again. One gap, from where it first ran dry, with all its late silence.
    if (self.unclaimed_late_) self.gap_->late += self.unclaimed_late_->frames;
    self.gap_->audio_since_late = false;
    self.ask_where_the_gap_ended(stream);
  } else if (index >= 0) {
    Gap gap{self.frame_at(index), 0, false};
    // The request that said the feed was late can come before this notice.
    if (self.unclaimed_late_ && gap.dry_at <= self.unclaimed_late_->from) gap.late = self.unclaimed_late_->frames;
    self.gap_ = gap;
    // Audio that was on its way when the server ran dry is in by the time
    // this is answered.
    self.ask_where_the_gap_ended(stream);
  }
  self.unclaimed_late_.reset();
  self.clock_->announce_slips_rt();
}

std::uint64_t MicrophonePublication::frame_at(std::int64_t byte_index) const noexcept {
  return static_cast<std::uint64_t>(byte_index) / (channels_ * sizeof(float));
}

void MicrophonePublication::ask_where_the_gap_ended(pa_stream* stream) {
  if (gap_timing_ != nullptr) return;  // the answer comes, and asks again if it was too early
  timing_for_ = gap_->dry_at;
  timing_after_audio_ = gap_->audio_since_late;
  gap_timing_ = pa_stream_update_timing_info(stream, &MicrophonePublication::on_gap_timing, this);
}

void MicrophonePublication::on_gap_timing(pa_stream* stream, int success, void* data) {
  auto& self = *static_cast<MicrophonePublication*>(data);
  if (self.gap_timing_ != nullptr) {
    pa_operation_unref(self.gap_timing_);
    self.gap_timing_ = nullptr;
  }
  if (!self.gap_) return;
  const Gap gap = *self.gap_;
  // Asked for an earlier gap, or before the audio that ends a late stretch.
  if (gap.dry_at != self.timing_for_ || (gap.late > 0 && !self.timing_after_audio_)) {
    if (gap.dry_at != self.timing_for_ || gap.audio_since_late) self.ask_where_the_gap_ended(stream);
    return;
  }
  const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
  if (timing == nullptr || timing->read_index_corrupt != 0 || timing->read_index < 0 ||
      timing->write_index_corrupt != 0) {
    self.gap_.reset();
    return;
  }
  // Still dry: the server plays on past all the feed wrote (the late
  // requests that follow tell how far); the gap ends with audio to come.
  if (timing->write_index <= timing->read_index) {
    self.gap_->audio_since_late = false;
    return;
  }
  self.gap_.reset();
  const std::uint64_t ended = std::min(self.frame_at(timing->read_index), self.written_frames_);
  const std::uint64_t silence = ended > gap.dry_at ? ended - gap.dry_at : 0;
  if (silence > gap.late) {
    self.clock_->slips().add_frames_rt(silence - gap.late, silence - gap.late);
    self.clock_->announce_slips_rt();
  }
}

// Takes up the engine's audio again while the server's side is empty (see
// feed_resume): false while the feed waits for a cushion.
bool MicrophonePublication::prime_rt(MicrophonePublication& self, coreaudio::DrivenOutput& output,
                                     std::size_t held, std::uint64_t now_ns) noexcept {
  pulse::FrameFifo& fifo = *self.fifo_;
  const std::uint64_t prime = output.prime_frames(now_ns, self.rate_);
  const FeedResume resume = feed_resume(held + fifo.available() + output.ready_frames(), prime, self.cycle_frames_,
                                        !self.heard_ || self.filling_in_);
  if (resume.wait) return false;
  self.filling_in_ = false;
  // A sink made for this publication starts playing a while after its first
  // audio: until it does, what the engine plays on would pile up in it and
  // stay as delay, so the feed holds the server at the cushion meanwhile.
  self.priming_ = !self.server_playing_;
  while (fifo.available() < resume.drop && output.ready_frames() >= self.cycle_frames_) {
    self.clock_->tick_rt(self.cycle_frames_);
  }
  const std::size_t dropped = fifo.drop(static_cast<std::size_t>(resume.drop));
  if (self.heard_) self.clock_->slips().add_frames_rt(0, dropped);
  return true;
}

}  // namespace orvena::audioserver::detail
