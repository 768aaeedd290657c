/*
 * Loads audio server plug-ins from a folder, publishes their devices and streams under ids of its
 * own, and passes property calls between clients and drivers, answering a few device properties
 * itself. Devices are grouped into clock domains, which run the I/O. Property notices and
 * configuration changes go through a control queue, or notices to a publisher when one is set.
 * objects_mutex_ guards the published objects and loaded plug-ins; control_mutex_ serialises
 * client operations with unloading and is taken before it. generation_ changes at each unload, so
 * clients and requests from earlier plug-ins are recognised as stale.
 */
#include "platform/audioserver/audio_server.h"

#include "platform/audioserver/hal_device_io.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "common/deferred_call.h"
#include "common/log.h"
#include "platform/libsystem/dispatch.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::audioserver {

namespace {

constexpr const char* kLogTarget = "orvena::audioserver";

}  // namespace

// One loaded plug-in. The host interface comes first: the reference the
// plug-in receives in Initialize points here, which is how a host call finds
// its plug-in.
struct AudioServer::PlugIn {
  AudioServerPlugInHostInterface host;
  AudioServer* server;
  std::size_t index;
  std::unique_ptr<LoadedPlugIn> loaded;
  // Shared ownership, because a HalDeviceIo or a driven clock may hold a domain after its plug-in
  // is unloaded. Key 0 can occur several times, once for each device that reports no clock domain.
  std::vector<std::pair<UInt32, std::shared_ptr<ClockDomain>>> domains;  // by clock domain value

  AudioServerPlugInDriverRef driver() const { return loaded->driver(); }
};

// One published object: a plug-in, device or stream, under its global id.
struct AudioServer::Object {
  Object(AudioObjectID global_, AudioObjectID local_, PlugIn* plug_in_, AudioClassID class_id_)
      : global(global_), local(local_), plug_in(plug_in_), class_id(class_id_) {}

  // Clients see global; local is the plug-in's own number. Two plug-ins may use the same local
  // number, so a lookup by local also compares the plug-in.
  AudioObjectID global;
  AudioObjectID local;
  PlugIn* plug_in;
  AudioClassID class_id;
  // Devices only.
  std::string name;
  // Points into the plug-in's domains and stays null for plug-ins and streams. It is valid as long
  // as the plug-in is loaded, which is why unloading clears the objects first.
  ClockDomain* domain = nullptr;
  // The index that add_device returned; update_device and the client calls need it to tell the
  // domain which of its devices is meant.
  std::size_t domain_device = 0;
  IoDeviceDescription io;
  Float64 nominal_rate = 0.0;
  std::unique_ptr<coreaudio::DeviceIo> hal_io;  // HalDriven mode
};

namespace {

// Reads a property of fixed size. A refusal and an answer of another size both give nullopt, so
// callers choose their own fallback. A CFStringRef read this way belongs to the caller, who
// releases it.
template <class T>
std::optional<T> plug_in_value(AudioServerPlugInDriverRef driver, AudioObjectID object,
                               AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  T value{};
  UInt32 size = sizeof value;
  if ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, size, &size, &value) != kAudioHardwareNoError ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// Asks for the size first, then for the data. The second answer may be shorter than the first, so
// the list is cut to the size actually written: 12 bytes give 3 ids. A failure of either call
// gives an empty list.
std::vector<AudioObjectID> plug_in_list(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                        AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if ((*driver)->GetPropertyDataSize(driver, object, 0, &address, 0, nullptr, &size) != kAudioHardwareNoError) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, size, &size, ids.data()) !=
      kAudioHardwareNoError) {
    return {};
  }
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// Uses the string's own UTF-8 storage when Core Foundation can expose it. Otherwise it converts
// into a buffer of worst-case size plus the terminator and trims that to the real length. The
// result is independent of the string, whose reference stays with the caller.
std::string text_of(CFStringRef string) {
  if (string == nullptr) return {};
  if (const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return text;
  std::string buffer(static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(string),
                                                                                 kCFStringEncodingUTF8)) + 1, '\0');
  if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// What the plug-in says about one device, for the I/O cycles.
IoDeviceDescription describe_device(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  IoDeviceDescription description;
  description.driver = driver;
  description.object = device;
  for (const AudioObjectID stream : plug_in_list(driver, device, kAudioDevicePropertyStreams)) {
    const auto direction = plug_in_value<UInt32>(driver, stream, kAudioStreamPropertyDirection);
    const auto format = plug_in_value<AudioStreamBasicDescription>(driver, stream, kAudioStreamPropertyVirtualFormat);
    if (!direction || !format) continue;
    // The cycles move packed interleaved f32 frames only.
    if (format->mFormatID != kAudioFormatLinearPCM || (format->mFormatFlags & kAudioFormatFlagIsFloat) == 0 ||
        (format->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 || format->mBitsPerChannel != 32) {
      continue;
    }
    const bool input = *direction == 1;
    if (input && description.input_stream == kAudioObjectUnknown) {
      description.input_stream = stream;
      description.input_channels = format->mChannelsPerFrame;
    } else if (!input && description.output_stream == kAudioObjectUnknown) {
      description.output_stream = stream;
      description.output_channels = format->mChannelsPerFrame;
    }
  }
  description.input_safety_offset =
      plug_in_value<UInt32>(driver, device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput).value_or(0);
  description.output_safety_offset =
      plug_in_value<UInt32>(driver, device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput).value_or(0);
  return description;
}

// Lists the selectors whose answers translate_value rewrites from plug-in ids to global ones. An
// id-valued selector left out here would reach clients with the plug-in's own numbers.
bool selector_holds_object_ids(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioObjectPropertyControlList:
      return true;
    default:
      return false;
  }
}

// Lists the selectors whose strings are replaced by copies in translate_value. For others the
// client gets the plug-in's own reference.
bool selector_holds_string(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioPlugInPropertyResourceBundle:
      return true;
    default:
      return false;
  }
}

// Wildcards count on the listener's side, not in the changed address. The element takes no part,
// so a listener for the main element also hears of changes on other elements.
bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
  const bool selector = wanted.mSelector == kAudioObjectPropertySelectorWildcard || wanted.mSelector == changed.mSelector;
  const bool scope = wanted.mScope == kAudioObjectPropertyScopeWildcard || wanted.mScope == changed.mScope;
  return selector && scope;
}

bool is_direction_scope(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

// The mode also decides where control work runs: a stepped server runs it on the thread that steps
// it, the other modes on the queue's own thread.
AudioServer::AudioServer(AudioServerSettings settings)
    : settings_(std::move(settings)),
      control_(settings_.mode == ClockDomain::Mode::Stepped ? ControlQueue::Mode::CallerRuns
                                                            : ControlQueue::Mode::OwnThread) {}

// Ids come from the publisher when there is one. Otherwise the counter simply goes on, also across
// a restart, so a reloaded device gets a new id and an old one does not come to mean something
// else.
AudioObjectID AudioServer::allocate_id(AudioClassID class_id) {
  return settings_.publisher != nullptr ? settings_.publisher->publish(class_id) : next_global_id_++;
}

// The settings are checked before the host clock and dispatch queues are touched, so a refused
// start leaves both as they were. Plug-ins that fail to load do not fail the start; load_errors
// tells of them.
Expected<std::unique_ptr<AudioServer>> AudioServer::start(AudioServerSettings settings) {
  if (settings.buffer_frame_size < ClockDomain::kMinBufferFrames ||
      settings.buffer_frame_size > ClockDomain::kMaxBufferFrames) {
    return Error("Buffer frame size out of range");
  }
  std::error_code error;
  if (!std::filesystem::is_directory(settings.plug_in_folder, error)) {
    return Error("Plug-in folder not found: " + settings.plug_in_folder.string());
  }
  if (settings.mode == ClockDomain::Mode::Stepped) {
    // Stepped mode owns time: the host clock and the plug-ins' queued work
    // move only when the server is stepped.
    if (!coreaudio::HostClock::instance().is_stepped()) coreaudio::HostClock::instance().use_stepped();
    platform::hold_dispatch_work(true);
  }
  std::unique_ptr<AudioServer> server(new AudioServer(std::move(settings)));
  // Comes after the switch to stepped time, so that work a plug-in queues while initialising is
  // held as well.
  server->load_all();
  return server;
}

AudioServer::~AudioServer() {
  {
    // Listeners belong to the server's users, who are going away with it:
    // the unload below tells nobody.
    std::lock_guard lock(listeners_mutex_);
    listeners_.clear();
  }
  unload_all();
  // The unload has just posted notices that refer to this server, so the queue is drained before
  // the members are destroyed.
  control_.wait_idle();
  // Ends the hold that start began; otherwise dispatch work would stay held after the server is
  // gone.
  if (settings_.mode == ClockDomain::Mode::Stepped) platform::hold_dispatch_work(false);
}

// Loads the bundles one by one into a fresh error list. A bundle that fails to load or initialise
// is recorded and skipped, and the others go on. Queries wait for the exclusive lock, so they see
// the finished set.
void AudioServer::load_all() {
  std::vector<std::filesystem::path> bundles;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.plug_in_folder, error)) {
    if (entry.path().extension() == ".driver" && entry.is_directory()) bundles.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives plug-ins the same indexes and publication order
  // from run to run.
  std::sort(bundles.begin(), bundles.end());

  std::unique_lock lock(objects_mutex_);
  load_errors_.clear();
  for (const auto& bundle : bundles) {
    auto loaded = LoadedPlugIn::load(bundle);
    if (!loaded) {
      ORVENA_WARN(kLogTarget, "Audio server plug-in not loaded", log::field("error", loaded.error().chain()));
      load_errors_.push_back(std::move(loaded).error());
      continue;
    }
    // Allocated on the heap because the plug-in keeps the address of host, which must not change
    // when the owner moves into plug_ins_. The fields are filled before Initialize, as the plug-in
    // may call back from then on.
    auto plug_in = std::make_unique<PlugIn>();
    plug_in->host = {&host_properties_changed, &host_copy_from_storage, &host_write_to_storage,
                     &host_delete_from_storage, &host_request_configuration_change};
    plug_in->server = this;
    // The position among the plug-ins that loaded, not among the bundles: if the first of three
    // fails, the other two get 0 and 1.
    plug_in->index = plug_ins_.size();
    plug_in->loaded = std::move(*loaded);
    const OSStatus status = (*plug_in->driver())->Initialize(plug_in->driver(), &plug_in->host);
    if (status != kAudioHardwareNoError) {
      load_errors_.push_back(Error("Plug-in failed to initialise: " + bundle.string() + ": " +
                                   platform::four_char_text(static_cast<UInt32>(status))));
      continue;
    }
    publish(*plug_in);
    ORVENA_INFO(kLogTarget, "Audio server plug-in loaded", log::field("bundle", bundle.string()));
    plug_ins_.push_back(std::move(plug_in));
  }
}

// Enters the plug-in, then each device followed by its streams. The caller holds objects_mutex_
// exclusively, since objects_ grows here.
void AudioServer::publish(PlugIn& plug_in) {
  const AudioServerPlugInDriverRef driver = plug_in.driver();
  objects_.emplace_back(allocate_id(kAudioPlugInClassID), kAudioObjectPlugInObject, &plug_in, kAudioPlugInClassID);
  for (const AudioObjectID device : plug_in_list(driver, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
    // Starts without a global id; that is assigned once the finished object is in the list.
    Object object(kAudioObjectUnknown, device, &plug_in, kAudioDeviceClassID);
    if (auto name = plug_in_value<CFStringRef>(driver, device, kAudioObjectPropertyName)) {
      object.name = text_of(*name);
      CFRelease(*name);
    }
    object.io = describe_device(driver, device);
    object.nominal_rate = plug_in_value<Float64>(driver, device, kAudioDevicePropertyNominalSampleRate).value_or(0.0);
    // Devices without a clock domain each get one of their own.
    const UInt32 domain_key = plug_in_value<UInt32>(driver, device, kAudioDevicePropertyClockDomain).value_or(0);
    // Devices of one plug-in that report the same nonzero key share a domain, and so one clock and
    // buffer size. Two devices reporting 7 get one domain; two reporting 0 get two, because 0 is
    // kept from matching.
    auto domain = std::find_if(plug_in.domains.begin(), plug_in.domains.end(),
                               [&](const auto& entry) { return domain_key != 0 && entry.first == domain_key; });
    if (domain == plug_in.domains.end()) {
      plug_in.domains.emplace_back(domain_key,
                                   std::make_shared<ClockDomain>(settings_.mode, settings_.buffer_frame_size));
      domain = plug_in.domains.end() - 1;
    }
    object.domain = domain->second.get();
    // The domain must know the device before the HAL I/O object is made, which takes the index
    // returned here.
    object.domain_device = object.domain->add_device(object.io);
    if (settings_.mode == ClockDomain::Mode::HalDriven) {
      object.hal_io = std::make_unique<HalDeviceIo>(domain->second, object.domain_device, object.io);
    }
    // Streams get their ids after the device: the HAL lists the device once it has an id.
    const std::vector<AudioObjectID> streams = plug_in_list(driver, device, kAudioDevicePropertyStreams);
    objects_.push_back(std::move(object));
    objects_.back().global = allocate_id(kAudioDeviceClassID);
    for (const AudioObjectID stream : streams) {
      objects_.emplace_back(allocate_id(kAudioStreamClassID), stream, &plug_in, kAudioStreamClassID);
    }
  }
}

// Works in a strict order: stop the I/O, finish queued work, drop the objects under the exclusive
// lock, then tell the outside. Ids are collected at the start because the list is empty by the
// time they are announced.
void AudioServer::unload_all() {
  std::lock_guard control(control_mutex_);
  std::vector<AudioObjectID> gone;
  std::vector<AudioObjectID> withdrawn;
  {
    // Released before the waiting below: a queued configuration change needs this mutex
    // exclusively, and would otherwise block the wait for it.
    std::shared_lock lock(objects_mutex_);
    for (const auto& plug_in : plug_ins_) {
      for (auto& [key, domain] : plug_in->domains) domain->stop_all();
    }
    for (const auto& object : objects_) {
      if (object.class_id == kAudioDeviceClassID) gone.push_back(object.global);
      withdrawn.push_back(object.global);
    }
  }
  // Nothing may call into a plug-in once it is unloaded: run the work it
  // queued and the configuration changes it asked for first.
  if (settings_.mode == ClockDomain::Mode::Stepped) {
    platform::run_held_dispatch_work();
  } else {
    platform::wait_for_dispatch_work();
  }
  control_.wait_idle();
  {
    std::unique_lock lock(objects_mutex_);
    // Makes the existing clients and any later configuration request of the old plug-ins stale, so
    // their pointers are not followed.
    ++generation_;
    for (auto& plug_in : plug_ins_) {
      // The HAL's I/O threads of withdrawn devices get silence from now on.
      for (auto& [key, domain] : plug_in->domains) domain->retire();
    }
    for (auto& object : objects_) {
      // Kept rather than destroyed, because device_io has given out plain pointers to these
      // objects.
      if (object.hal_io) retired_device_io_.push_back(std::move(object.hal_io));
    }
    // Objects point to plug-ins and their domains, so they go first.
    objects_.clear();
    plug_ins_.clear();
  }
  // The lock is free again here, so whoever is told may query the server; it finds the devices
  // already gone.
  for (const AudioObjectID device : gone) {
    notify(device, {{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                     kAudioObjectPropertyElementMain}});
  }
  // A publisher takes back every object, plug-ins and streams included. Without one, a single
  // change of the system object's device list is enough, and none is sent if there were no
  // devices.
  if (settings_.publisher != nullptr) {
    for (const AudioObjectID object : withdrawn) settings_.publisher->withdraw(object);
  } else if (!gone.empty()) {
    notify(kAudioObjectSystemObject,
           {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
  }
}

// Between unloading and loading the server is briefly empty, and clients must be added again
// afterwards. It fails when no plug-in loaded and at least one reported an error, with the first
// error as the cause; an empty folder is no failure.
Status AudioServer::restart() {
  ORVENA_INFO(kLogTarget, "Audio server restarting");
  unload_all();
  load_all();
  // A publisher tells its own listeners as devices come and go.
  if (settings_.publisher == nullptr) {
    notify(kAudioObjectSystemObject,
           {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
  }
  std::shared_lock lock(objects_mutex_);
  if (plug_ins_.empty() && !load_errors_.empty()) return Error("No plug-in could be loaded", load_errors_.front());
  return {};
}

std::vector<AudioObjectID> AudioServer::devices() const {
  std::shared_lock lock(objects_mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& object : objects_) {
    if (object.class_id == kAudioDeviceClassID) ids.push_back(object.global);
  }
  return ids;
}

// Names need not be unique; the first match in publication order wins.
std::optional<AudioObjectID> AudioServer::find_device(const std::string& name) const {
  std::shared_lock lock(objects_mutex_);
  for (const auto& object : objects_) {
    if (object.class_id == kAudioDeviceClassID && object.name == name) return object.global;
  }
  return std::nullopt;
}

std::vector<Error> AudioServer::load_errors() const {
  std::shared_lock lock(objects_mutex_);
  return load_errors_;
}

// The references hold until the next unload, which a restart includes.
std::vector<AudioServerPlugInDriverRef> AudioServer::plug_in_drivers() const {
  std::shared_lock lock(objects_mutex_);
  std::vector<AudioServerPlugInDriverRef> drivers;
  for (const auto& plug_in : plug_ins_) drivers.push_back(plug_in->driver());
  return drivers;
}

// The index is needed because local numbers repeat between plug-ins. With kAudioObjectPlugInObject
// as the local id, this finds the plug-in object itself.
std::optional<AudioObjectID> AudioServer::global_id(std::size_t plug_in_index, AudioObjectID local) const {
  std::shared_lock lock(objects_mutex_);
  for (const auto& object : objects_) {
    if (object.plug_in->index == plug_in_index && object.local == local) return object.global;
  }
  return std::nullopt;
}

namespace {

// The clock of one domain in the hands of whoever ticks it.
class DrivenDomainClock final : public coreaudio::DrivenClock {
 public:
  // Expects a domain that drive has already claimed; the destructor gives it back. Taking the
  // current slip counts as announced means slips from before this clock existed raise no notice.
  DrivenDomainClock(std::shared_ptr<ClockDomain> domain, std::function<void()> announce)
      : domain_(std::move(domain)), announce_(std::move(announce)), announced_(domain_->slips().snapshot()) {}
  ~DrivenDomainClock() override { domain_->release(); }

  void tick_rt(UInt32 frames) noexcept override { domain_->tick_rt(frames); }
  coreaudio::IoSlipCounter& slips() noexcept override { return domain_->slips(); }
  void set_latency_frames(UInt32 frames) override { domain_->set_driven_latency(frames); }
  coreaudio::DrivenOutput& output() noexcept override { return *domain_->driven_output(); }
  // Announces only when the counts have changed since the last announcement. The deferred call
  // moves the notification off the driving thread, as notifying locks and allocates.
  void announce_slips_rt() noexcept override {
    const AudioDeviceIOSlips now = domain_->slips().snapshot();
    if (now == announced_) return;
    announced_ = now;
    announce_.raise_rt();
  }

 private:
  std::shared_ptr<ClockDomain> domain_;
  DeferredCall announce_;
  AudioDeviceIOSlips announced_;  // the driving thread's
};

}  // namespace

// Claims the clock domain of the device for an outside driver and fails if the domain refuses. The
// ids of all devices on that domain are copied, so a slip is announced for each of them.
Expected<std::unique_ptr<coreaudio::DrivenClock>> AudioServer::drive_clock(AudioObjectID device) {
  std::shared_ptr<ClockDomain> domain;
  std::vector<AudioObjectID> members;
  {
    std::shared_lock lock(objects_mutex_);
    const Object* object = find_object(device);
    if (object == nullptr || object->class_id != kAudioDeviceClassID) return Error("No such device");
    // The object holds a plain pointer; the search finds the shared one, which keeps the domain
    // alive for the clock even if the plug-in is unloaded.
    for (const auto& [key, candidate] : object->plug_in->domains) {
      if (candidate.get() == object->domain) domain = candidate;
    }
    for (const auto& other : objects_) {
      if (other.domain == object->domain) members.push_back(other.global);
    }
  }
  if (Status driven = domain->drive(); !driven) return std::move(driven).error();
  const AudioObjectPropertyAddress slips{kAudioDevicePropertyIOSlips, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  return std::unique_ptr<coreaudio::DrivenClock>(new DrivenDomainClock(std::move(domain), [this, members, slips] {
    for (const AudioObjectID member : members) notify(member, {slips});
  }));
}

// Null for an unknown id, and also for plug-ins and streams, which have no domain.
std::shared_ptr<coreaudio::DrivenOutput> AudioServer::driven_output(AudioObjectID device) const {
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(device);
  if (object == nullptr || object->domain == nullptr) return nullptr;
  return object->domain->driven_output();
}

// Null outside HalDriven mode. The pointer outlives an unload, since the object then moves to the
// retired list.
coreaudio::DeviceIo* AudioServer::device_io(AudioObjectID device) const {
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(device);
  return object != nullptr ? object->hal_io.get() : nullptr;
}

// The caller holds objects_mutex_, and the pointer is good only for as long as it does.
const AudioServer::Object* AudioServer::find_object(AudioObjectID global) const {
  for (const auto& object : objects_) {
    if (object.global == global) return &object;
  }
  return nullptr;
}

// Decides whether the server or the plug-in answers, for the existence, settable, size, get and
// set calls alike. A selector added here needs its own case in the size and get functions: their
// default branches treat what is left as the stream format.
bool AudioServer::is_host_property(const Object& object, const AudioObjectPropertyAddress& address) const {
  if (object.class_id != kAudioDeviceClassID) return false;
  switch (address.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyBufferFrameSizeRange:
    case kAudioDevicePropertyIOSlips:
      return true;
    case kAudioDevicePropertyStreamConfiguration:
      return is_direction_scope(address.mScope);
    case kAudioDevicePropertyStreamFormat:
      // A scope without a stream has no format to pass on, so the question then goes to the
      // plug-in.
      return address.mScope == kAudioObjectPropertyScopeInput   ? object.io.input_stream != kAudioObjectUnknown
             : address.mScope == kAudioObjectPropertyScopeOutput ? object.io.output_stream != kAudioObjectUnknown
                                                                 : false;
    default:
      return false;
  }
}

// The host's own properties are reported first, so they exist even when the plug-in does not know
// them. An unknown object has none.
Boolean AudioServer::has_property(AudioObjectID global, const AudioObjectPropertyAddress& address) const {
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(global);
  if (object == nullptr) return false;
  if (is_host_property(*object, address)) return true;
  const auto driver = object->plug_in->driver();
  return (*driver)->HasProperty(driver, object->local, 0, &address);
}

OSStatus AudioServer::is_property_settable(AudioObjectID global, const AudioObjectPropertyAddress& address,
                                           Boolean* out_settable) const {
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(global);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  // The two settable selectors must match the two that set_host_property accepts; the range, slips
  // and stream configuration are read-only.
  if (is_host_property(*object, address)) {
    *out_settable = address.mSelector == kAudioDevicePropertyBufferFrameSize ||
                    address.mSelector == kAudioDevicePropertyStreamFormat;
    return kAudioHardwareNoError;
  }
  const auto driver = object->plug_in->driver();
  return (*driver)->IsPropertySettable(driver, object->local, 0, &address, out_settable);
}

OSStatus AudioServer::get_property_data_size(AudioObjectID global, const AudioObjectPropertyAddress& address,
                                             UInt32 qualifier_size, const void* qualifier, UInt32* out_size) const {
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(global);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (is_host_property(*object, address)) {
    switch (address.mSelector) {
      case kAudioDevicePropertyBufferFrameSize:
        *out_size = sizeof(UInt32);
        break;
      case kAudioDevicePropertyBufferFrameSizeRange:
        *out_size = sizeof(AudioValueRange);
        break;
      case kAudioDevicePropertyIOSlips:
        *out_size = sizeof(AudioDeviceIOSlips);
        break;
      // The size depends on the scope: a list header, plus one buffer entry if a stream exists
      // there. On a 64-bit system that is 8 + 16 = 24 bytes with a stream and 8 without.
      case kAudioDevicePropertyStreamConfiguration: {
        const bool has_stream = address.mScope == kAudioObjectPropertyScopeInput
                                    ? object->io.input_stream != kAudioObjectUnknown
                                    : object->io.output_stream != kAudioObjectUnknown;
        *out_size = static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + (has_stream ? sizeof(AudioBuffer) : 0));
        break;
      }
      default:
        *out_size = sizeof(AudioStreamBasicDescription);
    }
    return kAudioHardwareNoError;
  }
  const auto driver = object->plug_in->driver();
  return (*driver)->GetPropertyDataSize(driver, object->local, 0, &address, qualifier_size, qualifier, out_size);
}

// Refuses a caller's buffer that is too small; a larger one is accepted, and the size is set to
// what was written. Values are copied with memcpy, which asks nothing about the buffer's
// alignment.
OSStatus AudioServer::get_host_property(const Object& object, const AudioObjectPropertyAddress& address,
                                        UInt32* io_data_size, void* out_data) const {
  const bool input = address.mScope == kAudioObjectPropertyScopeInput;
  switch (address.mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
      if (*io_data_size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      // The size belongs to the domain, so devices on one clock report the same number.
      const UInt32 frames = object.domain->buffer_frames();
      std::memcpy(out_data, &frames, sizeof frames);
      *io_data_size = sizeof frames;
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSizeRange: {
      if (*io_data_size < sizeof(AudioValueRange)) return kAudioHardwareBadPropertySizeError;
      const AudioValueRange range{ClockDomain::kMinBufferFrames, ClockDomain::kMaxBufferFrames};
      std::memcpy(out_data, &range, sizeof range);
      *io_data_size = sizeof range;
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyIOSlips: {
      if (*io_data_size < sizeof(AudioDeviceIOSlips)) return kAudioHardwareBadPropertySizeError;
      const AudioDeviceIOSlips slips = object.domain->slips().snapshot();
      std::memcpy(out_data, &slips, sizeof slips);
      *io_data_size = sizeof slips;
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      const UInt32 channels = input ? object.io.input_channels : object.io.output_channels;
      const bool has_stream = (input ? object.io.input_stream : object.io.output_stream) != kAudioObjectUnknown;
      const UInt32 size = static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + (has_stream ? sizeof(AudioBuffer) : 0));
      if (*io_data_size < size) return kAudioHardwareBadPropertySizeError;
      auto* list = static_cast<AudioBufferList*>(out_data);
      list->mNumberBuffers = has_stream ? 1 : 0;
      // Describes the layout only: a channel count, with no bytes and no data pointer.
      if (has_stream) list->mBuffers[0] = {channels, 0, nullptr};
      *io_data_size = size;
      return kAudioHardwareNoError;
    }
    default: {
      // The device's format in a scope is the format of its stream there.
      const AudioObjectID stream = input ? object.io.input_stream : object.io.output_stream;
      // The direction is already settled by the choice of stream, so the scope becomes global; the
      // element is passed on as asked.
      const AudioObjectPropertyAddress stream_address{kAudioStreamPropertyVirtualFormat,
                                                      kAudioObjectPropertyScopeGlobal, address.mElement};
      const auto driver = object.plug_in->driver();
      return (*driver)->GetPropertyData(driver, stream, 0, &stream_address, 0, nullptr, *io_data_size, io_data_size,
                                        out_data);
    }
  }
}

// Rewrites a plug-in's answer in place before the client sees it, and needs objects_mutex_ held
// for the lookup. If a plug-in's device 2 was published as 14, a 2 in a device list becomes 14. An
// id that was not published becomes kAudioObjectUnknown.
void AudioServer::translate_value(const Object& object, const AudioObjectPropertyAddress& address, UInt32 size,
                                  void* data) const {
  if (selector_holds_object_ids(address.mSelector)) {
    auto* ids = static_cast<AudioObjectID*>(data);
    for (std::size_t i = 0; i < size / sizeof(AudioObjectID); ++i) {
      AudioObjectID global = kAudioObjectUnknown;
      for (const auto& candidate : objects_) {
        if (candidate.plug_in == object.plug_in && candidate.local == ids[i] && ids[i] != kAudioObjectUnknown) {
          global = candidate.global;
        }
      }
      ids[i] = global;
    }
  } else if (selector_holds_string(address.mSelector) && size == sizeof(CFStringRef)) {
    // Strings cross to the client as copies of their own, as they would
    // across the process boundary: they outlive the plug-in.
    CFStringRef plug_in_string = nullptr;
    std::memcpy(&plug_in_string, data, sizeof plug_in_string);
    if (plug_in_string == nullptr) return;
    const std::string text = text_of(plug_in_string);
    // The plug-in handed over a reference with its answer, so it is released here, after the text
    // has been taken. The copy stored below belongs to the client, who releases it in turn.
    CFRelease(plug_in_string);
    const CFStringRef copy = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    std::memcpy(data, &copy, sizeof copy);
  }
}

// The host's own properties are answered directly; others go to the plug-in under its local id,
// and a successful answer is then translated. The shared lock is held throughout, so the plug-in
// cannot be unloaded during its call.
OSStatus AudioServer::get_property_data(AudioObjectID global, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* io_data_size,
                                        void* out_data) const {
  if (io_data_size == nullptr || out_data == nullptr) return kAudioHardwareIllegalOperationError;
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(global);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (is_host_property(*object, address)) return get_host_property(*object, address, io_data_size, out_data);
  const auto driver = object->plug_in->driver();
  const OSStatus status = (*driver)->GetPropertyData(driver, object->local, 0, &address, qualifier_size, qualifier,
                                                     *io_data_size, io_data_size, out_data);
  if (status == kAudioHardwareNoError) translate_value(*object, address, *io_data_size, out_data);
  if (status == kAudioHardwareNoError && address.mSelector == kAudioDevicePropertyLatency &&
      address.mScope == kAudioObjectPropertyScopeOutput && object->io.output_stream != kAudioObjectUnknown &&
      *io_data_size == sizeof(UInt32)) {
    // A driven clock's outputs are heard only after the way that drives it.
    UInt32 frames = 0;
    std::memcpy(&frames, out_data, sizeof frames);
    // With 480 frames from the plug-in and 256 on the way that drives the clock, the client reads
    // 736. Input latency is passed on as the plug-in gave it.
    frames += object->domain->driven_latency();
    std::memcpy(out_data, &frames, sizeof frames);
  }
  return status;
}

// Handles the two settable host properties. The caller holds objects_mutex_, which the walk over
// the objects relies on.
OSStatus AudioServer::set_host_property(const Object& object, const AudioObjectPropertyAddress& address,
                                        UInt32 data_size, const void* data) {
  if (address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (data_size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    if (!object.domain->set_buffer_frames(frames)) return kAudioHardwareIllegalOperationError;
    // The new size applies to the whole domain, so every device on that clock announces it, not
    // just the one that was set.
    for (const auto& other : objects_) {
      if (other.domain == object.domain) notify(other.global, {address});
    }
    return kAudioHardwareNoError;
  }
  if (address.mSelector == kAudioDevicePropertyStreamFormat) {
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const AudioObjectID stream = input ? object.io.input_stream : object.io.output_stream;
    const AudioObjectPropertyAddress stream_address{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal,
                                                    address.mElement};
    const auto driver = object.plug_in->driver();
    return (*driver)->SetPropertyData(driver, stream, 0, &stream_address, 0, nullptr, data_size, data);
  }
  return kAudioHardwareUnsupportedOperationError;
}

// A shared lock is enough because the object list is only read. A plug-in may ask for a
// configuration change from within this call; that needs the lock exclusively, and so is queued
// rather than run here.
OSStatus AudioServer::set_property_data(AudioObjectID global, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                        const void* data) {
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(global);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (is_host_property(*object, address)) return set_host_property(*object, address, data_size, data);
  const auto driver = object->plug_in->driver();
  return (*driver)->SetPropertyData(driver, object->local, 0, &address, qualifier_size, qualifier, data_size, data);
}

UInt64 AudioServer::add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 PropertyListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back({next_listener_id_, object, address, std::move(listener)});
  // Same number as in the entry above: it is advanced only now, under the same lock.
  return next_listener_id_++;
}

// A notice that has already collected its callbacks may still make one call after this returns.
void AudioServer::remove_listener(UInt64 id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Listener& listener) { return listener.id == id; });
}

// With a publisher the notice is passed on at once, on the calling thread, and the server's own
// listeners take no part. Otherwise it is queued, and listeners are looked up when the task runs;
// clearing them in the destructor therefore silences notices still waiting.
void AudioServer::notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
  if (settings_.publisher != nullptr) {
    settings_.publisher->properties_changed(object, addresses);
    return;
  }
  control_.post([this, object, addresses = std::move(addresses)] {
    std::vector<PropertyListener> due;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const auto& listener : listeners_) {
        if (listener.object != object) continue;
        // A listener is called once per notice even if several addresses match, and it receives
        // the full list, including addresses it did not ask for.
        if (std::any_of(addresses.begin(), addresses.end(),
                        [&](const auto& changed) { return matches(listener.address, changed); })) {
          due.push_back(listener.callback);
        }
      }
    }
    // Called without locks, so a listener may query the server.
    for (const auto& callback : due) callback(object, addresses);
  });
}

// Called by plug-ins with their own object numbers. The number is turned into the global id under
// the lock, which is released before notifying. The addresses are copied, as the array need only
// last for this call. An object that is not published gives an error.
OSStatus AudioServer::host_properties_changed(AudioServerPlugInHostRef host, AudioObjectID local, UInt32 count,
                                              const AudioObjectPropertyAddress* addresses) {
  const auto* plug_in = reinterpret_cast<const PlugIn*>(host);
  AudioServer& server = *plug_in->server;
  std::optional<AudioObjectID> global;
  {
    std::shared_lock lock(server.objects_mutex_);
    for (const auto& object : server.objects_) {
      if (object.plug_in == plug_in && object.local == local) global = object.global;
    }
  }
  if (!global || addresses == nullptr) return kAudioHardwareBadObjectError;
  server.notify(*global, {addresses, addresses + count});
  return kAudioHardwareNoError;
}

// The plug-ins of this system keep no storage; the server offers none.
OSStatus AudioServer::host_copy_from_storage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
  // Leaves the plug-in with a null value even if it ignores the status.
  if (out != nullptr) *out = nullptr;
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus AudioServer::host_write_to_storage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus AudioServer::host_delete_from_storage(AudioServerPlugInHostRef, CFStringRef) {
  return kAudioHardwareUnsupportedOperationError;
}

// Notes the generation at the time of the request, so that a change still queued when the plug-in
// is unloaded can be recognised and dropped. The action and its data are not kept; the change is
// performed with 0 and null.
OSStatus AudioServer::host_request_configuration_change(AudioServerPlugInHostRef host, AudioObjectID device, UInt64,
                                                        void*) {
  auto* plug_in = const_cast<PlugIn*>(reinterpret_cast<const PlugIn*>(host));
  AudioServer& server = *plug_in->server;
  UInt64 generation = 0;
  {
    std::shared_lock lock(server.objects_mutex_);
    generation = server.generation_;
  }
  // Performed later on the control thread, never inside the plug-in's call.
  server.control_.post([&server, generation, plug_in, device] {
    server.perform_configuration_change(generation, plug_in, device);
  });
  return kAudioHardwareNoError;
}

// Runs on the control queue. It pauses the plug-in's domains, lets the plug-in make the change,
// reads its devices again, and lastly announces the rates that differ.
void AudioServer::perform_configuration_change(UInt64 generation, PlugIn* plug_in, AudioObjectID device) {
  std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>>> changes;
  {
    // Exclusive: the devices' descriptions change.
    std::unique_lock lock(objects_mutex_);
    // Must stay ahead of the first use of plug_in, which no longer exists if the generations
    // differ.
    if (generation != generation_) return;  // the plug-in was unloaded meanwhile
    const AudioServerPlugInDriverRef driver = plug_in->driver();
    // Pause every domain of the plug-in: a change on one device may move the
    // clock the others follow.
    std::function<void(std::size_t)> pause_from = [&](std::size_t index) {
      if (index == plug_in->domains.size()) {
        const OSStatus status = (*driver)->PerformDeviceConfigurationChange(driver, device, 0, nullptr);
        if (status != kAudioHardwareNoError) {
          (void)(*driver)->AbortDeviceConfigurationChange(driver, device, 0, nullptr);
        }
        // Done while the domains are still paused, so no cycle runs with the old streams or
        // channel counts. It follows an aborted change too, and then reads whatever the plug-in
        // now reports.
        for (auto& object : objects_) {
          if (object.plug_in != plug_in || object.class_id != kAudioDeviceClassID) continue;
          object.io = describe_device(driver, object.local);
          object.domain->update_device(object.domain_device, object.io);
        }
        return;
      }
      plug_in->domains[index].second->with_io_paused([&] { pause_from(index + 1); });
    };
    pause_from(0);
    for (auto& object : objects_) {
      if (object.plug_in != plug_in || object.class_id != kAudioDeviceClassID) continue;
      const Float64 rate = plug_in_value<Float64>(driver, object.local, kAudioDevicePropertyNominalSampleRate).value_or(0.0);
      // Only a changed rate is announced; going from 48000 to 44100 yields three addresses, the
      // rate and the format in both scopes. A device that does not report a rate counts as 0.
      if (rate == object.nominal_rate) continue;
      object.nominal_rate = rate;
      constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
      changes.push_back({object.global,
                         {{kAudioDevicePropertyNominalSampleRate, kGlobal, kAudioObjectPropertyElementMain},
                          {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain},
                          {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain}}});
    }
  }
  // Sent after the exclusive lock is gone, because a publisher is called directly and may come
  // back with queries.
  for (auto& [object, addresses] : changes) notify(object, std::move(addresses));
}

// An empty render function selects capture, so exactly one of the two is given. HAL-driven servers
// refuse, as their clients come in through audio units.
Expected<UInt64> AudioServer::add_client(AudioObjectID device, UInt32 channels, RenderProc render,
                                         CaptureProc capture) {
  if (settings_.mode == ClockDomain::Mode::HalDriven) return Error("Clients of a HAL-driven server use audio units");
  std::lock_guard control(control_mutex_);
  std::shared_lock lock(objects_mutex_);
  const Object* object = find_object(device);
  if (object == nullptr || object->class_id != kAudioDeviceClassID) return Error("No such audio device");
  auto local = render ? object->domain->add_render_client(object->domain_device, channels, std::move(render))
                      : object->domain->add_capture_client(object->domain_device, channels, std::move(capture));
  if (!local) return Error("Cannot add a client to " + object->name, std::move(local).error());
  // The domain numbers its clients itself; the outer id is mapped to that number here. The
  // generation records which set of plug-ins the domain pointer belongs to.
  clients_.push_back({next_client_id_, object->domain, *local, generation_});
  return next_client_id_++;
}

Expected<UInt64> AudioServer::add_render_client(AudioObjectID device, UInt32 channels, RenderProc render) {
  return add_client(device, channels, std::move(render), {});
}

Expected<UInt64> AudioServer::add_capture_client(AudioObjectID device, UInt32 channels, CaptureProc capture) {
  return add_client(device, channels, {}, std::move(capture));
}

// A client of an earlier generation counts as unknown, which keeps its pointer to a departed
// domain from being used. Both mutexes are held by the caller.
const AudioServer::Client* AudioServer::find_client_locked(UInt64 id) const {
  for (const auto& client : clients_) {
    if (client.id == id && client.generation == generation_) return &client;
  }
  return nullptr;
}

// Finds the client and runs the operation under both locks, in the same order as add_client and
// unload_all. The domain therefore cannot go away during the operation.
template <class Operation>
Status AudioServer::with_client(UInt64 id, Operation operation) {
  std::lock_guard control(control_mutex_);
  std::shared_lock lock(objects_mutex_);
  const Client* client = find_client_locked(id);
  if (client == nullptr) return Error("Unknown audio client (its device may be gone)");
  return operation(*client);
}

Status AudioServer::start_client(UInt64 id) {
  return with_client(id, [](const Client& client) { return client.domain->start_client(client.local); });
}

Status AudioServer::stop_client(UInt64 id) {
  return with_client(id, [](const Client& client) { return client.domain->stop_client(client.local); });
}

// The domain lets go first, because client refers to the entry that is then erased and must not be
// used afterwards. The entry goes even if the domain reports an error, and that error is returned.
Status AudioServer::remove_client(UInt64 id) {
  return with_client(id, [&](const Client& client) {
    Status removed = client.domain->remove_client(client.local);
    std::erase_if(clients_, [&](const Client& c) { return c.id == id; });
    return removed;
  });
}

// Adding the two counts, rather than joining them with ||, runs both queues in each round. The
// loop ends after a round in which neither had work.
void AudioServer::run_control_work() {
  // A plug-in's queued work may ask for configuration changes, which queue
  // control work, whose notifications may lead listeners to queue more.
  while (platform::run_held_dispatch_work() + control_.run_pending() > 0) {
  }
}

// For servers whose queues have threads of their own. Dispatch work is awaited first because it
// may post control work.
void AudioServer::wait_for_control_work() {
  platform::wait_for_dispatch_work();
  control_.wait_idle();
}

// Moves time from one due cycle to the next. With domains due at 100 and 150, the first round sets
// the clock to 100 and runs the first domain; the second stays due for a later round. It ends
// early when no domain is running.
void AudioServer::step(std::size_t cycles) {
  assert(settings_.mode == ClockDomain::Mode::Stepped && "only a stepped server is stepped");
  for (std::size_t i = 0; i < cycles; ++i) {
    // Comes before the lock is taken, since a configuration change needs it exclusively.
    run_control_work();
    std::shared_lock lock(objects_mutex_);
    std::optional<UInt64> due;
    for (const auto& plug_in : plug_ins_) {
      for (const auto& [key, domain] : plug_in->domains) {
        if (!domain->running()) continue;
        const UInt64 at = domain->next_cycle_host_time();
        due = due ? std::min(*due, at) : at;
      }
    }
    if (!due) return;
    auto& clock = coreaudio::HostClock::instance();
    const UInt64 now = mach_absolute_time();
    // A cycle already due leaves the clock where it is.
    if (*due > now) clock.advance(std::chrono::nanoseconds(clock.host_ticks_to_ns(*due) - clock.host_ticks_to_ns(now)));
    for (const auto& plug_in : plug_ins_) {
      // Each domain is offered the new time, so domains due at the same moment run in the same
      // round.
      for (const auto& [key, domain] : plug_in->domains) domain->run_due_cycles(mach_absolute_time());
    }
  }
}

}  // namespace orvena::audioserver
