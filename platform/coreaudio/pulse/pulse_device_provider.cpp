/*
 * Publishes a PulseAudio-protocol server's sources and sinks as HAL devices and keeps them in step
 * with it. Server callbacks on the client's loop thread feed the table devices_: upsert() adds or
 * refreshes an entry and publishes it once it has a name, while remove() and lose_everything()
 * move entries to retired_. HAL calls come the other way: get() answers properties from the tables
 * and device_io() creates an entry's I/O on demand. mutex_ guards the tables and the clients; the
 * client's lock guards the server's default names and the count of awaited replies. attach() must
 * come first, as publishing goes through the host it stores.
 */
#include "platform/coreaudio/pulse/pulse_device_provider.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/object_name.h"
#include "platform/coreaudio/property_data.h"
#include "platform/corefoundation/cf_string.h"

namespace orvena::coreaudio::pulse {
namespace {

constexpr const char* kTarget = "orvena::pulse";
// What a null sink's monitor is called in the HAL, after the sink's
// description: "virtuel" puts it among the virtual devices.
constexpr const char* kCableSuffix = " (câble virtuel)";

// Interleaved 32-bit float, one frame per packet, so bytes per packet and per frame are equal: 2
// channels give 4 * 2 = 8 bytes for both.
AudioStreamBasicDescription float_format(Float64 rate, UInt32 channels) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels,
          channels, 32, 0};
}

// These addresses are passed by pointer to properties_changed(), also from callbacks that run long
// after device_io() returned, so they need static lifetime.
const AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kSlips{kAudioDevicePropertyIOSlips, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kName{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};


// The HAL device of that name with streams in that direction, or unknown.
AudioObjectID hal_device_named(const std::string& wanted, bool input) {
  // Must be called without mutex_: the HAL answers these queries by asking the providers, and this
  // provider's get() takes that mutex.
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != kAudioHardwareNoError) {
    return kAudioObjectUnknown;
  }
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data()) !=
      kAudioHardwareNoError) {
    return kAudioObjectUnknown;
  }
  // The second call rewrites `size` with what it delivered; if a device went away between the two
  // calls, the unused tail is cut off here.
  ids.resize(size / sizeof(AudioObjectID));
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams,
                                           input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  for (AudioObjectID id : ids) {
    UInt32 streams_size = 0;
    // The direction check matters because an input and an output may share one name. A device of
    // this provider reports an empty stream list in its other scope (see get()), so it is skipped
    // there.
    if (AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &streams_size) != kAudioHardwareNoError ||
        streams_size == 0) {
      continue;
    }
    if (object_name(id) == wanted) return id;
  }
  return kAudioObjectUnknown;
}

}  // namespace

// Decides two things: the transport type, and whether the sink's monitor is published at all
// (hal_name_locked). A sink with the null-sink factory but a class of its own, say "sound", is not
// one.
bool is_null_sink(const DeviceInfo& info) {
  // PulseAudio marks its null sinks "abstract"; PipeWire names the factory
  // that made them and gives them no class, unless their maker did (the
  // tests' speakers are of the class of sound cards' devices).
  return info.device_class == "abstract" ||
         (info.device_class.empty() && info.factory_name == "support.null-audio-sink");
}

// The first match wins, so the order counts: a device on the "usb" bus whose form factor is
// "internal" is reported as USB, not built-in.
UInt32 transport_of(const DeviceInfo& info) {
  if (info.bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (info.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  if (info.bus == "firewire") return kAudioDeviceTransportTypeFireWire;
  if (info.form_factor == "internal" || info.bus == "pci") return kAudioDeviceTransportTypeBuiltIn;
  // Null sinks, their monitors, remapped and filter devices exist only in the server.
  if (is_null_sink(info) || info.device_class == "filter" || info.device_class == "monitor") {
    return kAudioDeviceTransportTypeVirtual;
  }
  return kAudioDeviceTransportTypeUnknown;
}

// One source or sink of the server, held by shared_ptr in devices_ while the server has it and in
// retired_ afterwards. A retired entry stays until the HAL is done with its I/O, because
// device_io() hands out a raw pointer into it.
struct PulseDeviceProvider::Device {
  // Once `io` exists, only the description still follows the server; the rest stays what the
  // stream was opened with.
  DeviceInfo info;
  // Part of the entry's identity with info.index: the server numbers sources and sinks separately,
  // so one index may name both a source and a sink.
  bool input = false;
  // Published in the HAL, under `name`: neither one of the program's own
  // nor a monitor other than a null sink's.
  bool listed = false;
  std::string name;
  // Goes from true to false once. A device that comes back gets a new entry with new ids.
  bool alive = true;
  // Both ids stay unknown until publish_locked() sets them together with `listed`.
  AudioObjectID id = kAudioObjectUnknown;
  AudioObjectID stream = kAudioObjectUnknown;
  // Created by the first device_io() call and kept as long as the entry. It holds a reference to
  // its client, so that client must outlive it.
  std::unique_ptr<PulseDeviceIo> io;
};

// settings_ has to be declared before client_: members are initialised in declaration order, and
// `client` is empty once it has been moved from.
PulseDeviceProvider::PulseDeviceProvider(std::unique_ptr<Client> client)
    : settings_(client->settings()), client_(std::move(client)) {
  // The `lost` handler has nothing to do because the disconnect handler set in
  // subscribe_and_list() already retires the devices before it tells the reconnector.
  reconnector_ = std::make_unique<Reconnector>(
      "orvena-pulse-back", Reconnector::Handlers{.lost = [] {}, .attempt = [this] { return reconnect(); }});
}

// Only opens the connection. Nothing is listed or published until attach() supplies the host.
Expected<std::shared_ptr<PulseDeviceProvider>> PulseDeviceProvider::connect(ClientSettings settings) {
  auto client = Client::connect(std::move(settings));
  if (!client) return std::move(client).error();
  return std::shared_ptr<PulseDeviceProvider>(new PulseDeviceProvider(std::move(*client)));
}

PulseDeviceProvider::~PulseDeviceProvider() {
  // The reconnector goes first, since its attempt calls reconnect(), which would replace client_
  // and install the handlers again while they are being taken down.
  reconnector_.reset();
  Client& current = client();
  current.set_disconnect_handler(nullptr);
  {
    Client::Lock lock(current);
    // Set under the client's lock, which the loop thread holds while it runs callbacks: a callback
    // already running finishes first, and a later one sees the flag and returns.
    shutting_down_ = true;
    pa_context_set_subscribe_callback(current.context(), nullptr, nullptr);
  }
  // Declared outside the locked block so that the connections are closed after mutex_ is released;
  // a loop thread waiting for that mutex could otherwise never finish.
  std::unique_ptr<Client> last;
  std::vector<std::unique_ptr<Client>> ended;
  {
    std::lock_guard lock(mutex_);
    // Devices go before the clients, because each PulseDeviceIo refers to its client.
    devices_.clear();
    retired_.clear();
    last = std::move(client_);
    ended.swap(ended_clients_);
  }
}

// The mutex covers reading the pointer, not the use of the reference. reconnect() moves a replaced
// client to ended_clients_ instead of destroying it on the spot.
Client& PulseDeviceProvider::client() const {
  std::lock_guard lock(mutex_);
  return *client_;
}

bool PulseDeviceProvider::connected() const { return client().connected(); }

// Adds up the slips of present devices and of retired ones still kept, so unplugging a device does
// not take its count out at once. A device that never had I/O adds nothing.
AudioDeviceIOSlips PulseDeviceProvider::slips() const {
  std::lock_guard lock(mutex_);
  AudioDeviceIOSlips total{};
  for (const auto* table : {&devices_, &retired_}) {
    for (const auto& device : *table) {
      if (device->io) total = total + device->io->slips();
    }
  }
  return total;
}

void PulseDeviceProvider::attach(ProviderHost& host) {
  // Stored before subscribing: the replies publish devices through host_ on the loop thread, while
  // this thread is still waiting for them.
  host_ = &host;
  subscribe_and_list();
}

// Runs at attach() and after each reconnection, against the current client. It blocks until the
// first listing is complete, so it must not run on the loop thread, which has to deliver the
// replies.
void PulseDeviceProvider::subscribe_and_list() {
  Client& current = client();
  // The devices are retired before the reconnector hears of the loss, so the listing of a new
  // connection starts from an empty table and gives every device a new entry.
  current.set_disconnect_handler([this] {
    lose_everything();
    reconnector_->connection_lost();
  });
  Client::Lock lock(current);
  // Makes the next on_server() reply count as the initial one, which then asks for the devices.
  // After a reconnection the flag is still true from the previous connection.
  lists_requested_ = false;
  pa_context* context = current.context();
  pa_context_set_subscribe_callback(context, &PulseDeviceProvider::on_event, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  // The defaults first: the devices are asked for once they are known
  // (request_device_lists). Events that come while the lists are read are
  // handled after them, in the server's order: the table never misses a change.
  std::array<pa_operation*, 2> operations{pa_context_subscribe(context, mask, nullptr, nullptr),
                                          pa_context_get_server_info(context, &PulseDeviceProvider::on_server, this)};
  // One reply is awaited so far, the server info. Setting the count after sending the request is
  // fine because the client's lock, held here, keeps the callback from running until the wait
  // below gives it up.
  initial_replies_pending_ = 1;
  // Dropping the reference does not cancel the operation; its callback still runs.
  for (pa_operation* operation : operations) {
    if (operation != nullptr) pa_operation_unref(operation);
  }
  // A failure is logged and no more: the subscription and the callbacks stay in place, so devices
  // that are reported later are still published.
  if (Status listed = current.wait_locked([this] { return initial_replies_pending_ == 0; }, "listing devices");
      !listed) {
    ORVENA_WARN(kTarget, "Sound server devices not listed", log::field("error", listed.error().chain()));
  }
}

// Called by the reconnector for each attempt. While the connection cannot be made, nothing is
// changed and the old client stays in place.
Reconnector::Attempt PulseDeviceProvider::reconnect() {
  auto connected = Client::connect(settings_);
  if (!connected) return Reconnector::Attempt::kServerAway;
  {
    std::lock_guard lock(mutex_);
    // The old client is kept, not destroyed: the I/O of retired devices still refers to it.
    // free_retired() lets it go once no such device is left.
    ended_clients_.push_back(std::move(client_));
    client_ = std::move(*connected);
    // The name belonged to the ended connection. Until set_own_published_source() is called again,
    // no published device matches it.
    own_published_source_.clear();
  }
  ORVENA_INFO(kTarget, "Sound server back: its devices return");
  subscribe_and_list();
  free_retired();
  return Reconnector::Attempt::kBack;
}

// Frees the retired devices the HAL has finished with, then the connections nothing uses any more.
// It copies the list under mutex_, asks each device without it, and takes it again to erase. The
// copy also keeps the erased entries alive, so their destructors run at the end, outside the
// mutex.
void PulseDeviceProvider::free_retired() {
  std::vector<std::shared_ptr<Device>> retired;
  {
    std::lock_guard lock(mutex_);
    // A device's I/O is ended with its client's lock, which its own loop
    // thread cannot take.
    const bool on_a_loop =
        client_->in_loop_thread() ||
        std::any_of(ended_clients_.begin(), ended_clients_.end(), [](const auto& c) { return c->in_loop_thread(); });
    if (on_a_loop) return;
    retired = retired_;
  }
  // Asked outside the table's lock: the loop threads take it under theirs.
  // A retired device never starts its I/O again (device_io() refuses it).
  std::vector<const Device*> done;
  for (const auto& device : retired) {
    // An entry without I/O was never handed to the HAL's I/O side and can go at once.
    if (!device->io || device->io->released()) done.push_back(device.get());
  }
  std::vector<std::unique_ptr<Client>> ended;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(retired_, [&](const auto& device) {
      return std::find(done.begin(), done.end(), device.get()) != done.end();
    });
    // A connection goes with the last device whose I/O was made on it.
    auto unused = std::stable_partition(ended_clients_.begin(), ended_clients_.end(), [&](const auto& client) {
      return std::any_of(retired_.begin(), retired_.end(),
                         [&](const auto& device) { return device->io && &device->io->client() == client.get(); });
    });
    // The partition put the clients still in use first. With ended clients A and B and one retired
    // device whose I/O was made on A, A stays in ended_clients_ and B moves to `ended`.
    ended.assign(std::make_move_iterator(unused), std::make_move_iterator(ended_clients_.end()));
    ended_clients_.erase(unused, ended_clients_.end());
  }
  // Outside the lock: ending a stream or a connection waits for its loop.
  retired.clear();
  // After the devices, never before: a PulseDeviceIo closes its stream through the client it
  // refers to.
  ended.clear();
}

// Loop thread, once the server's defaults are known: they are asked for
// first and so published first, then every device in the server's order
// (the defaults again, which changes nothing).
void PulseDeviceProvider::request_device_lists() {
  lists_requested_ = true;
  pa_context* context = client().context();
  std::vector<pa_operation*> operations;
  // A server may have no default; an empty name is not asked for.
  if (!default_source_.empty()) {
    operations.push_back(
        pa_context_get_source_info_by_name(context, default_source_.c_str(), &PulseDeviceProvider::on_source, this));
  }
  if (!default_sink_.empty()) {
    operations.push_back(
        pa_context_get_sink_info_by_name(context, default_sink_.c_str(), &PulseDeviceProvider::on_sink, this));
  }
  operations.push_back(pa_context_get_source_info_list(context, &PulseDeviceProvider::on_source, this));
  operations.push_back(pa_context_get_sink_info_list(context, &PulseDeviceProvider::on_sink, this));
  for (pa_operation* operation : operations) {
    // A request that could not be sent gets no reply, so counting it would leave the waiting
    // thread stuck on a count that never reaches zero. With both defaults known and all four
    // requests sent, the count goes from 1 to 5.
    if (operation == nullptr) continue;
    ++initial_replies_pending_;
    pa_operation_unref(operation);
  }
}

// Ends one awaited reply and wakes subscribe_and_list() on the last. At zero it does nothing, so
// the count cannot go below it.
void PulseDeviceProvider::initial_reply_done() {
  if (initial_replies_pending_ > 0 && --initial_replies_pending_ == 0) client().signal();
}

// Loop thread. An event carries only an index, so a new or changed device is asked for again and
// arrives through upsert(), whereas a removal needs no query.
void PulseDeviceProvider::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                   void* data) {
  auto& self = *static_cast<PulseDeviceProvider*>(data);
  if (self.shutting_down_) return;
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_operation* operation = nullptr;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    operation = pa_context_get_server_info(context, &PulseDeviceProvider::on_server, data);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) {
    const bool input = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self.remove(input, index);
    } else if (input) {
      // A callback of its own rather than on_source: this request was not counted, and on_source
      // would take its end for one of the initial replies. `info` is null in the closing call, or
      // when the device has already gone.
      operation = pa_context_get_source_info_by_index(
          context, index,
          [](pa_context*, const pa_source_info* info, int, void* d) {
            auto& s = *static_cast<PulseDeviceProvider*>(d);
            if (!s.shutting_down_ && info != nullptr) s.upsert(device_info(*info), true);
          },
          data);
    } else {
      operation = pa_context_get_sink_info_by_index(
          context, index,
          [](pa_context*, const pa_sink_info* info, int, void* d) {
            auto& s = *static_cast<PulseDeviceProvider*>(d);
            if (!s.shutting_down_ && info != nullptr) s.upsert(device_info(*info), false);
          },
          data);
    }
  }
  if (operation != nullptr) pa_operation_unref(operation);
}

void PulseDeviceProvider::on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto& self = *static_cast<PulseDeviceProvider*>(data);
  if (self.shutting_down_) return;
  if (info != nullptr) self.upsert(device_info(*info), true);
  // `eol` is positive after the last entry and negative on an error. Both end the reply, so a
  // failed request does not hold up the wait.
  if (eol != 0) self.initial_reply_done();
}

void PulseDeviceProvider::on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto& self = *static_cast<PulseDeviceProvider*>(data);
  if (self.shutting_down_) return;
  if (info != nullptr) self.upsert(device_info(*info), false);
  if (eol != 0) self.initial_reply_done();
}

void PulseDeviceProvider::on_server(pa_context*, const pa_server_info* info, void* data) {
  auto& self = *static_cast<PulseDeviceProvider*>(data);
  if (self.shutting_down_) return;
  if (info != nullptr) {
    self.default_source_ = info->default_source_name != nullptr ? info->default_source_name : "";
    self.default_sink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
    // On the first answer after connecting, the table is still empty and this finds no device of
    // the server's; publish_locked() then sets the default when the device appears. For later
    // changes the device is normally listed already and this call does the work.
    self.follow_server_default(true, self.default_source_);
    self.follow_server_default(false, self.default_sink_);
  }
  // Only the first answer is the initial one: those to the server's events
  // come after it.
  if (!self.lists_requested_) {
    // The lists are requested before this reply is counted as done. In the other order the count
    // would fall from 1 to 0 and wake the waiting thread before any device was known; this way it
    // goes 1, 5, 4 and reaches 0 with the last list.
    self.request_device_lists();
    self.initial_reply_done();
  }
}

// The name a device shows in the HAL, or none when it stays out.
std::optional<std::string> PulseDeviceProvider::hal_name_locked(const Device& device) const {
  const DeviceInfo& info = device.info;
  if (!info.published.empty()) return std::nullopt;
  // Sinks and real sources show the server's description as it is; from here on the device is a
  // monitor.
  if (!device.input || !info.monitor) return info.description;
  // A monitor waits for its sink, which the server may announce after it.
  const auto sink = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) {
    return !d->input && d->info.index == info.monitor_of_sink;
  });
  // No name for now: when the sink arrives, upsert() goes over its monitor too and publishes it
  // then.
  if (sink == devices_.end()) return std::nullopt;
  const DeviceInfo& sink_info = (*sink)->info;
  if (!sink_info.published.empty() || !is_null_sink(sink_info)) return std::nullopt;
  // Two null sinks of the same description: the later one also says the
  // sink's own name, and keeps it while it is listed.
  const std::string plain = sink_info.description + kCableSuffix;
  // For two null sinks described as "Mix" and named mix_a and mix_b, the first monitor listed is
  // "Mix (câble virtuel)" and the second "Mix (câble virtuel, mix_b)".
  const std::string named = sink_info.description + " (câble virtuel, " + sink_info.name + ")";
  if (device.listed && device.name == named) return named;
  // The device itself is left out, so one that already holds the plain name keeps it when its sink
  // is reported again.
  const bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& other) {
    return other.get() != &device && other->listed && other->name == plain;
  });
  return taken ? named : plain;
}

// The host's publish and default calls never call back into providers, so
// they may be made under the table's lock: the ids are known before any
// listener hears of the device.
void PulseDeviceProvider::publish_locked(Device& device) {
  device.listed = true;
  device.id = host_->publish(*this, kAudioDeviceClassID);
  device.stream = host_->publish(*this, kAudioStreamClassID);
  const std::string& server_default = device.input ? default_source_ : default_sink_;
  // The server's default was usually announced before this device was published, when
  // follow_server_default() had no id to set, so it is caught up with here.
  if (device.info.name == server_default) {
    host_->set_default_device(device.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                              device.id);
  }
}

// Loop thread. Adds or refreshes one device, then gives names to it and to the monitor that
// depends on it. Changes are gathered under mutex_ and announced after it, because a listener may
// read the property straight away, and get() takes the same mutex.
void PulseDeviceProvider::upsert(const DeviceInfo& info, bool input) {
  struct Change {
    AudioObjectID device;
    AudioObjectPropertyAddress address;
  };
  std::vector<Change> changes;
  bool is_new = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) {
      return d->input == input && d->info.index == info.index;
    });
    if (it != devices_.end()) {
      Device& device = **it;
      // Compared before the info is overwritten below. A device not yet published has no listeners
      // to tell.
      if (device.listed && device.info.rate != info.rate) changes.push_back({device.id, kRate});
      // A running stream keeps the rate and channels it was opened with.
      device.info.description = info.description;
      if (!device.io) device.info = info;
    } else {
      auto device = std::make_shared<Device>();
      device->info = info;
      device->input = input;
      devices_.push_back(std::move(device));
      is_new = true;
    }
    // The device itself and, for a sink, its monitor: each is published
    // once it has a name, and tells of a new one.
    for (const auto& device : devices_) {
      // The second part covers a sink whose monitor was announced first, or whose new description
      // changes the monitor's name.
      const bool affected = (device->input == input && device->info.index == info.index) ||
                            (!input && device->input && device->info.monitor_of_sink == info.index);
      if (!affected) continue;
      std::optional<std::string> name = hal_name_locked(*device);
      // Without a name the device stays in the table unlisted, where find_locked() passes over it.
      if (!name) continue;
      if (!device->listed) {
        device->name = std::move(*name);
        publish_locked(*device);
      } else if (device->name != *name) {
        device->name = std::move(*name);
        changes.push_back({device->id, kName});
      }
    }
  }
  // Only devices listed before this call get here: one published just now is announced by
  // publish() and adds no change of its own.
  for (const Change& change : changes) host_->properties_changed(change.device, {&change.address, 1});
  if (is_new) {
    ORVENA_DEBUG(kTarget, "Sound server device", log::field("name", info.name),
                 log::field("description", info.description), log::field("input", input));
  }
}

void PulseDeviceProvider::remove(bool input, std::uint32_t index) {
  std::shared_ptr<Device> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d->input == input && d->info.index == index; });
    // An index not in the table is ignored.
    if (it == devices_.end()) return;
    gone = *it;
    devices_.erase(it);
    gone->alive = false;
    // Stops the cycles at once, while the I/O object itself stays valid in retired_ for a HAL
    // thread that still uses it.
    if (gone->io) gone->io->device_lost();
    retired_.push_back(gone);
  }
  // A device that was never published has no HAL objects to withdraw.
  if (!gone->listed) return;
  // As an unplugged device: 'livn' first, then the device list (which moves
  // a default that was this device).
  host_->properties_changed(gone->id, {&kAlive, 1});
  host_->withdraw(gone->id);
}

// Makes the device the server calls `name` the HAL's default. If it is not published yet, nothing
// happens here and publish_locked() does it later.
void PulseDeviceProvider::follow_server_default(bool input, const std::string& name) {
  if (name.empty()) return;
  AudioObjectID id = kAudioObjectUnknown;
  std::string published_description;
  {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
      if (device->input != input || device->info.name != name) continue;
      if (device->listed) id = device->id;
      else if (!device->info.published.empty() && device->info.name == own_published_source_) {
        published_description = device->info.description;
      }
    }
  }
  // The program's own published device stands for another provider's
  // device of the same name: that one becomes the HAL's default.
  if (id == kAudioObjectUnknown && !published_description.empty()) {
    // Called with mutex_ released, because this search goes through the HAL and back into the
    // providers.
    id = hal_device_named(published_description, input);
  }
  if (id == kAudioObjectUnknown) return;
  host_->set_default_device(input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput, id);
}

void PulseDeviceProvider::set_own_published_source(std::string name) {
  std::lock_guard lock(mutex_);
  own_published_source_ = std::move(name);
}

void PulseDeviceProvider::follow_server_defaults() {
  std::string source;
  std::string sink;
  {
    // The names are written on the loop thread under the client's lock. They are copied so that
    // the lock is not held during the HAL calls that follow.
    Client::Lock lock(client());
    source = default_source_;
    sink = default_sink_;
  }
  follow_server_default(true, source);
  follow_server_default(false, sink);
}

// Retires every device of the ended connection as remove() does for one: the tables change in one
// step under mutex_, and the HAL is told afterwards.
void PulseDeviceProvider::lose_everything() {
  if (shutting_down_) return;
  ORVENA_WARN(kTarget, "Sound server connection lost: its devices are gone");
  std::vector<std::shared_ptr<Device>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(devices_);
    for (const auto& device : gone) {
      device->alive = false;
      if (device->io) device->io->device_lost();
      retired_.push_back(device);
    }
  }
  for (const auto& device : gone) {
    if (!device->listed) continue;
    host_->properties_changed(device->id, {&kAlive, 1});
    host_->withdraw(device->id);
  }
}

// Matches a device's id or its stream's, so a caller that wants only the device must also compare
// `id`. Retired entries are found too, which lets get() still say that a device is no longer
// alive.
std::shared_ptr<PulseDeviceProvider::Device> PulseDeviceProvider::find_locked(AudioObjectID object) const {
  if (object == kAudioObjectUnknown) return nullptr;
  for (const auto* table : {&devices_, &retired_}) {
    for (const auto& device : *table) {
      if (device->listed && (device->id == object || device->stream == object)) return device;
    }
  }
  return nullptr;
}

// The one place that knows which properties exist. With `size_only` it checks the property and
// gives its size, which is how has_property(), is_property_settable() and set_property_data() use
// it, with a null `data`.
OSStatus PulseDeviceProvider::get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* io_size,
                                  void* data, bool size_only) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Device> found = find_locked(object);
  if (!found) return kAudioHardwareBadObjectError;
  const Device& device = *found;
  if (!device.alive) {
    // The one answer a dead device gives, so that a listener told of the change can read the 0.
    if (object == device.id && address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
      return give_property(UInt32{0}, io_size, data, size_only);
    }
    return kAudioHardwareBadObjectError;
  }
  const auto rate = static_cast<Float64>(device.info.rate);
  const UInt32 channels = device.info.channels;
  // One hundredth of the rate: 480 frames at 48000 Hz, 441 at 44100 Hz. It is also both ends of
  // the buffer size range below, so clients see a single possible size.
  const UInt32 fragment = PulseDeviceIo::fragment_frames(device.info.rate);
  if (object == device.stream) {
    switch (address.mSelector) {
      case kAudioObjectPropertyClass:
        return give_property(kAudioStreamClassID, io_size, data, size_only);
      case kAudioObjectPropertyOwner:
        return give_property(device.id, io_size, data, size_only);
      case kAudioStreamPropertyDirection:
        return give_property(UInt32{device.input ? 1U : 0U}, io_size, data, size_only);
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        return give_property(float_format(rate, channels), io_size, data, size_only);
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  const bool input_scope = address.mScope == kAudioObjectPropertyScopeInput;
  const bool output_scope = address.mScope == kAudioObjectPropertyScopeOutput;
  const bool own_scope = device.input ? input_scope : output_scope;
  const bool other_scope = device.input ? output_scope : input_scope;
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
      return give_property(kAudioDeviceClassID, io_size, data, size_only);
    case kAudioObjectPropertyOwner:
      return give_property(kAudioObjectSystemObject, io_size, data, size_only);
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceUID: {
      // The size is given without creating a string, which nobody would release.
      if (size_only) return give_property(CFStringRef{}, io_size, data, true);
      // Checked before the string is created, for the same reason: a refusal afterwards would
      // leave it without an owner.
      if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // The caller owns the string it receives.
      const std::string text =
          address.mSelector == kAudioObjectPropertyName ? device.name : "pulse:" + device.info.name;
      CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
      if (string == nullptr) return kAudioHardwareUnspecifiedError;
      return give_property(string, io_size, data, false);
    }
    case kAudioDevicePropertyTransportType:
      return give_property(transport_of(device.info), io_size, data, size_only);
    case kAudioDevicePropertyDeviceIsAlive:
      return give_property(UInt32{1}, io_size, data, size_only);
    case kAudioDevicePropertyStreams: {
      const std::array<AudioObjectID, 1> ids{device.stream};
      // The global scope and the device's own scope list the stream; the opposite scope gives an
      // empty list, not an error.
      return give_property_list(std::span<const AudioObjectID>(ids).first(other_scope ? 0 : 1), io_size, data,
                                size_only);
    }
    case kAudioDevicePropertyStreamConfiguration:
      // Here the global scope is refused, since channels belong to a direction. The opposite scope
      // reports 0 channels.
      if (!input_scope && !output_scope) return kAudioHardwareUnknownPropertyError;
      return give_stream_configuration(own_scope ? channels : 0, io_size, data, size_only);
    case kAudioDevicePropertyNominalSampleRate:
      return give_property(rate, io_size, data, size_only);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      const AudioValueRange only{rate, rate};
      return give_property_list(std::span<const AudioValueRange>(&only, 1), io_size, data, size_only);
    }
    case kAudioDevicePropertyBufferFrameSize:
      return give_property(fragment, io_size, data, size_only);
    case kAudioDevicePropertyBufferFrameSizeRange:
      return give_property(AudioValueRange{static_cast<Float64>(fragment), static_cast<Float64>(fragment)}, io_size,
                           data, size_only);
    case kAudioDevicePropertyStreamFormat:
      if (!own_scope) return kAudioHardwareUnknownPropertyError;
      return give_property(float_format(rate, channels), io_size, data, size_only);
    case kAudioDevicePropertyIOSlips:
      // Before the first device_io() call there is no counter, so zeros are given.
      return give_property(device.io ? device.io->slips() : AudioDeviceIOSlips{}, io_size, data, size_only);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

bool PulseDeviceProvider::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  // A size query with no buffer: an object or property that get() refuses counts as absent.
  return get(object, address, &size, nullptr, true) == kAudioHardwareNoError;
}

OSStatus PulseDeviceProvider::is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   Boolean* settable) {
  UInt32 size = 0;
  if (const OSStatus status = get(object, address, &size, nullptr, true); status != kAudioHardwareNoError) {
    return status;
  }
  // The server chooses the rate and the buffering of its devices.
  *settable = false;
  return kAudioHardwareNoError;
}

OSStatus PulseDeviceProvider::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     UInt32, const void*, UInt32* size) {
  return get(object, address, size, nullptr, true);
}

OSStatus PulseDeviceProvider::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32, const void*, UInt32* io_size, void* data) {
  return get(object, address, io_size, data, false);
}

OSStatus PulseDeviceProvider::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32, const void*, UInt32 size, const void* data) {
  UInt32 probe = 0;
  // An unknown object or property gets its own error here, ahead of the checks on the value.
  if (const OSStatus status = get(object, address, &probe, nullptr, true); status != kAudioHardwareNoError) {
    return status;
  }
  if (data == nullptr) return kAudio_ParamError;
  // Setting what the device already has is accepted; anything else is not
  // ours to change.
  if (address.mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 wanted = 0.0;
    std::memcpy(&wanted, data, sizeof wanted);
    Float64 current = 0.0;
    UInt32 current_size = sizeof current;
    (void)get(object, address, &current_size, &current, false);
    // On a 48000 Hz device, setting 48000 succeeds without effect and 44100 is refused. If the
    // device goes away between the two get() calls, `current` stays 0 and a real rate is refused
    // as well.
    return wanted == current ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
  }
  return kAudioHardwareIllegalOperationError;
}

// Gives the HAL the device's I/O, creating it on the first call and returning the same object
// afterwards. The provider keeps ownership. Retired devices are cleared first, as this is a
// regular call from outside the loop threads.
DeviceIo* PulseDeviceProvider::device_io(AudioObjectID object) {
  free_retired();
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Device> device = find_locked(object);
  // A stream's id is refused, as is a retired device: free_retired() relies on no I/O starting
  // again once a device is retired.
  if (!device || device->id != object || !device->alive) return nullptr;
  if (!device->io) {
    const AudioObjectID id = device->id;
    ProviderHost* host = host_;
    device->io = std::make_unique<PulseDeviceIo>(
        *client_, device->input ? PulseDeviceIo::Direction::kInput : PulseDeviceIo::Direction::kOutput,
        device->info.name, device->info.channels, device->info.rate,
        // A stream the server ended is the device layer's lost device.
        [host, id] { host->properties_changed(id, {&kAlive, 1}); },
        [host, id] { host->properties_changed(id, {&kSlips, 1}); });
  }
  return device->io.get();
}

// The reverse of follow_server_default(): a default chosen in the HAL is passed on to the server
// under the server's own device name.
OSStatus PulseDeviceProvider::default_device_requested(AudioObjectPropertyScope scope, AudioObjectID device) {
  const bool input = scope == kAudioObjectPropertyScopeInput;
  std::string target;
  {
    std::lock_guard lock(mutex_);
    if (const auto own = find_locked(device); own && own->id == device && own->input == input) {
      target = own->info.name;
    }
  }
  if (target.empty()) {
    // Another provider's device: the server knows it when the program
    // published it there under the same name, and only while it does.
    const std::optional<std::string> name = object_name(device);
    if (!name) return kAudioHardwareNoError;
    std::lock_guard lock(mutex_);
    for (const auto& own : devices_) {
      if (!own->info.published.empty() && own->input == input && own->info.description == *name &&
          own->info.name == own_published_source_) {
        target = own->info.name;
      }
    }
  }
  // Any other input would be the HAL's default and not the server's.
  if (target.empty()) return input ? kAudioHardwareIllegalOperationError : kAudioHardwareNoError;
  Client& current = client();
  // Made without mutex_, as the loop thread may need that mutex before it can handle the server's
  // answer.
  const Status set = input ? current.set_default_source(target) : current.set_default_sink(target);
  if (!set) {
    ORVENA_WARN(kTarget, "Sound server refused the default device", log::field("device", target),
                log::field("error", set.error().chain()));
    return kAudioHardwareUnspecifiedError;
  }
  return kAudioHardwareNoError;
}

}  // namespace orvena::coreaudio::pulse
