/*
 * Routes property calls, listeners and I/O requests to the provider that owns the object, and
 * answers for the system object itself. Providers are attached by install(), then publish() their
 * objects to get ids; owners_ maps each id back to its provider, and devices_ holds the device
 * list. objects_mutex_ guards these tables and the defaults, and is released before a provider is
 * called or a notification posted, since either may lead back here. io_mutex_ separately guards
 * the map of I/O threads, which start with a device's first client.
 */
#include "platform/coreaudio/detail/hal.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio::detail {
namespace {

// Only the element is compared, so system properties are answered under whatever scope the caller
// names.
bool is_global_main(const AudioObjectPropertyAddress& address) {
  return address.mElement == kAudioObjectPropertyElementMain;
}

OSStatus write_u32(UInt32 value, UInt32* io_size, void* data) {
  // A buffer of 2 bytes is refused with nothing written; one of 16 is accepted, and its size comes
  // back as 4.
  if (*io_size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(data, &value, sizeof value);
  *io_size = sizeof(UInt32);
  return kAudioHardwareNoError;
}

}  // namespace

Hal& Hal::instance() {
  // Never destroyed: its threads must outlive every static that uses audio.
  static Hal* hal = new Hal();
  return *hal;
}

Hal& Hal::active() {
  Hal& hal = instance();
  // The first caller installs the default providers and concurrent callers wait for that to
  // finish. If install() was called earlier, its providers stay in place.
  std::call_once(hal.defaults_once_, [&hal] {
    if (!hal.installed_.load(std::memory_order_acquire)) hal.install(sim::default_providers());
  });
  return hal;
}

void Hal::install(std::vector<std::shared_ptr<DeviceProvider>> providers) {
  // Raised before anything else, so that a first active() from here on does not put the defaults
  // over this set.
  installed_.store(true, std::memory_order_release);
  // Pending tasks go before the providers they may concern.
  notifications_.discard_scheduled();
  std::vector<std::shared_ptr<DeviceProvider>> retired;
  {
    std::lock_guard lock(objects_mutex_);
    // Emptying providers_ is what makes publish() turn the old providers away; the moved-out
    // references keep them alive until the lock is released.
    retired = std::exchange(providers_, {});
    clear_objects_locked();
  }
  // The old providers end outside the lock: a provider's own thread may call
  // the host while the provider waits for it to finish (a sound server's
  // loop announcing a new default), and would wait for the lock for ever.
  // What they publish meanwhile is refused; what they set is cleared below.
  retired.clear();
  {
    std::lock_guard lock(objects_mutex_);
    providers_ = std::move(providers);
    clear_objects_locked();
  }
  std::vector<std::shared_ptr<DeviceProvider>> attached;
  {
    std::lock_guard lock(objects_mutex_);
    // Attached from a copy without the lock, because a provider that publishes its devices from
    // attach() takes the same lock in publish().
    attached = providers_;
  }
  for (const auto& provider : attached) provider->attach(*this);
}

// The caller holds objects_mutex_. next_id_ is left as it is, so ids of an earlier set of
// providers are not handed out again. A failure set by fail_default_device_changes() ends here
// too.
void Hal::clear_objects_locked() {
  owners_.clear();
  devices_.clear();
  default_input_ = kAudioObjectUnknown;
  default_output_ = kAudioObjectUnknown;
  default_change_failure_ = kAudioHardwareNoError;
}

// Null for an id that was not published or that install() has cleared; callers turn that into
// their own bad-object result.
DeviceProvider* Hal::provider_of(AudioObjectID object) const {
  std::lock_guard lock(objects_mutex_);
  auto it = owners_.find(object);
  return it == owners_.end() ? nullptr : it->second;
}

// Asks for the size of the stream list instead of the list: two streams give 8 bytes, none give 0.
// An output-only device is therefore false for the input scope. Takes objects_mutex_ through
// provider_of(), so it must not be called with that lock held.
bool Hal::device_has_streams(AudioObjectID device, AudioObjectPropertyScope scope) {
  DeviceProvider* provider = provider_of(device);
  if (provider == nullptr) return false;
  UInt32 size = 0;
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
  return provider->get_property_data_size(device, streams, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

bool Hal::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (object == kAudioObjectSystemObject) {
    UInt32 size = 0;
    // A size-only query does not touch the data pointer, so null will do, and the property exists
    // exactly when the query succeeds.
    return get_system_property(address, &size, nullptr, true) == kAudioHardwareNoError;
  }
  DeviceProvider* provider = provider_of(object);
  return provider != nullptr && provider->has_property(object, address);
}

OSStatus Hal::is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   Boolean* settable) {
  if (settable == nullptr) return kAudio_ParamError;
  if (object == kAudioObjectSystemObject) {
    // Checked first, so that an unknown selector is reported as an error and not as a property
    // that cannot be set.
    if (!has_property(object, address)) return kAudioHardwareUnknownPropertyError;
    *settable = address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
                address.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    return kAudioHardwareNoError;
  }
  DeviceProvider* provider = provider_of(object);
  if (provider == nullptr) return kAudioHardwareBadObjectError;
  return provider->is_property_settable(object, address, settable);
}

// With size_only set, the size is written and data is left untouched. Otherwise io_size carries
// the buffer's capacity in and the bytes written out.
OSStatus Hal::get_system_property(const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
                                  bool size_only) {
  if (!is_global_main(address)) return kAudioHardwareUnknownPropertyError;
  std::lock_guard lock(objects_mutex_);
  switch (address.mSelector) {
    case kAudioHardwarePropertyDevices: {
      const auto needed = static_cast<UInt32>(devices_.size() * sizeof(AudioObjectID));
      if (size_only) {
        *io_size = needed;
        return kAudioHardwareNoError;
      }
      // A short buffer gets as many whole ids as fit, without an error: 10 bytes with three
      // devices present yield two ids and a returned size of 8.
      const std::size_t count = std::min<std::size_t>(*io_size / sizeof(AudioObjectID), devices_.size());
      std::memcpy(data, devices_.data(), count * sizeof(AudioObjectID));
      *io_size = static_cast<UInt32>(count * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioObjectPropertyClass: {
      if (size_only) {
        *io_size = sizeof(UInt32);
        return kAudioHardwareNoError;
      }
      const UInt32 value = address.mSelector == kAudioObjectPropertyClass ? kAudioSystemObjectClassID
                           : address.mSelector == kAudioHardwarePropertyDefaultInputDevice ? default_input_
                                                                                            : default_output_;
      return write_u32(value, io_size, data);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus Hal::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifier_size, const void* qualifier, UInt32* size) {
  if (size == nullptr) return kAudio_ParamError;
  // The system object's properties take no qualifier, so it is dropped here, while providers
  // receive it.
  if (object == kAudioObjectSystemObject) return get_system_property(address, size, nullptr, true);
  DeviceProvider* provider = provider_of(object);
  if (provider == nullptr) return kAudioHardwareBadObjectError;
  return provider->get_property_data_size(object, address, qualifier_size, qualifier, size);
}

OSStatus Hal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* data) {
  // A null buffer is accepted only together with a size of 0.
  if (io_size == nullptr || (data == nullptr && *io_size > 0)) return kAudio_ParamError;
  if (object == kAudioObjectSystemObject) return get_system_property(address, io_size, data, false);
  DeviceProvider* provider = provider_of(object);
  if (provider == nullptr) return kAudioHardwareBadObjectError;
  return provider->get_property_data(object, address, qualifier_size, qualifier, io_size, data);
}

// Checks a client's choice of default in steps, each with its own status: the size, a set failure,
// the device's presence, its streams in that direction, then the providers' consent. The default
// moves only when none of them objects.
OSStatus Hal::set_default_from_client(AudioObjectPropertyScope scope, UInt32 size, const void* data) {
  if (size < sizeof(AudioObjectID) || data == nullptr) return kAudioHardwareBadPropertySizeError;
  AudioObjectID device = kAudioObjectUnknown;
  std::memcpy(&device, data, sizeof device);
  {
    std::lock_guard lock(objects_mutex_);
    // Comes before the lookup, so while a failure is set even an unknown device gets that status.
    if (default_change_failure_ != kAudioHardwareNoError) return default_change_failure_;
    if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) return kAudioHardwareBadDeviceError;
  }
  // Needs the lock released above, as the stream query takes it again. An input-only device asked
  // for as default output is refused here.
  if (!device_has_streams(device, scope)) return kAudioHardwareIllegalOperationError;
  std::vector<std::shared_ptr<DeviceProvider>> providers;
  {
    std::lock_guard lock(objects_mutex_);
    providers = providers_;
  }
  // The first refusal ends the request and the default stays as it was, though providers earlier
  // in the list have already been asked.
  for (const auto& provider : providers) {
    if (const OSStatus status = provider->default_device_requested(scope, device); status != kAudioHardwareNoError) {
      return status;
    }
  }
  set_default_device(scope, device);
  return kAudioHardwareNoError;
}

OSStatus Hal::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data) {
  if (object == kAudioObjectSystemObject) {
    if (!is_global_main(address)) return kAudioHardwareUnknownPropertyError;
    switch (address.mSelector) {
      case kAudioHardwarePropertyDefaultInputDevice:
        return set_default_from_client(kAudioObjectPropertyScopeInput, size, data);
      case kAudioHardwarePropertyDefaultOutputDevice:
        return set_default_from_client(kAudioObjectPropertyScopeOutput, size, data);
      // These two can be read but not written, so they are told apart from selectors the system
      // object does not know.
      case kAudioHardwarePropertyDevices:
      case kAudioObjectPropertyClass:
        return kAudioHardwareIllegalOperationError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  DeviceProvider* provider = provider_of(object);
  if (provider == nullptr) return kAudioHardwareBadObjectError;
  return provider->set_property_data(object, address, qualifier_size, qualifier, size, data);
}

OSStatus Hal::add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           AudioObjectPropertyListenerProc proc, void* client_data) {
  // Listening needs an object that exists; removal below makes no such check, so a listener can
  // still be taken off an object whose provider is gone.
  if (object != kAudioObjectSystemObject && provider_of(object) == nullptr) return kAudioHardwareBadObjectError;
  return notifications_.add_listener(object, address, proc, client_data);
}

OSStatus Hal::remove_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              AudioObjectPropertyListenerProc proc, void* client_data) {
  return notifications_.remove_listener(object, address, proc, client_data);
}

DeviceIo* Hal::device_io(AudioObjectID device) {
  DeviceProvider* provider = provider_of(device);
  return provider == nullptr ? nullptr : provider->device_io(device);
}

Expected<std::unique_ptr<DrivenClock>> Hal::drive_clock(AudioObjectID device) {
  DeviceProvider* provider = provider_of(device);
  if (provider == nullptr) return Error("No such device");
  return provider->drive_clock(device);
}

std::shared_ptr<DrivenOutput> Hal::driven_output(AudioObjectID device) {
  DeviceProvider* provider = provider_of(device);
  return provider == nullptr ? nullptr : provider->driven_output(device);
}

// The first client of a device creates and starts its I/O thread; later ones share it. io is
// written only on success.
OSStatus Hal::attach_io(AudioObjectID device, IoClient& client, DeviceIo** io) {
  DeviceIo* device_io_ptr = device_io(device);
  if (device_io_ptr == nullptr) return kAudioHardwareBadDeviceError;
  // Taken after device_io() has returned, so io_mutex_ is not held while objects_mutex_ is taken
  // for the lookup.
  std::lock_guard lock(io_mutex_);
  auto it = io_threads_.find(device);
  if (it == io_threads_.end()) {
    auto thread = std::make_unique<DeviceIoThread>(device, *device_io_ptr);
    const OSStatus status = thread->start();
    // The thread object has not entered the map yet, so a failed start leaves nothing behind and
    // the next attach tries afresh.
    if (status != kAudioHardwareNoError) return status;
    it = io_threads_.emplace(device, std::move(thread)).first;
  }
  // A thread just made has free slots, so this fails only on a shared thread whose eight slots are
  // taken; that thread keeps running for its clients.
  if (!it->second->attach(client)) return kAudioHardwareIllegalOperationError;
  *io = device_io_ptr;
  return kAudioHardwareNoError;
}

void Hal::detach_io(AudioObjectID device, IoClient& client) {
  std::lock_guard lock(io_mutex_);
  auto it = io_threads_.find(device);
  if (it == io_threads_.end()) return;
  // After this the client is no longer called, unless the call came from inside a cycle, which
  // then runs on to its end. Erasing the entry below joins the thread and stops the device's I/O.
  it->second->detach(client);
  // A unit stopped from its own callback leaves its thread idling until the
  // device's next start: a thread cannot join itself.
  if (!it->second->has_clients() && !it->second->on_io_thread()) io_threads_.erase(it);
}

// Includes a thread left idling because its last client was detached from its own callback.
std::size_t Hal::running_io_threads() const {
  std::lock_guard lock(io_mutex_);
  return io_threads_.size();
}

// Holds for every later client request until it is called with kAudioHardwareNoError or install()
// clears it. Providers calling set_default_device() are not affected.
void Hal::fail_default_device_changes(OSStatus status) {
  std::lock_guard lock(objects_mutex_);
  default_change_failure_ = status;
}

AudioObjectID Hal::publish(DeviceProvider& provider, AudioClassID class_id) {
  AudioObjectID id = kAudioObjectUnknown;
  {
    std::lock_guard lock(objects_mutex_);
    // A provider that install() replaced may still be ending.
    const bool installed = std::any_of(providers_.begin(), providers_.end(),
                                       [&](const auto& p) { return p.get() == &provider; });
    // The unknown id tells the provider that its object was not taken in; nothing is recorded or
    // announced.
    if (!installed) return kAudioObjectUnknown;
    id = next_id_++;
    owners_[id] = &provider;
    // Streams and other objects get only an owner. Devices are also listed, in the order of
    // publishing, which withdraw() follows when it looks for a new default.
    if (class_id == kAudioDeviceClassID) devices_.push_back(id);
  }
  if (class_id == kAudioDeviceClassID) {
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // Posted with the lock released, so a listener that reads the device list in response can take
    // it.
    notifications_.post(kAudioObjectSystemObject, {&devices, 1});
  }
  return id;
}

// Takes a device off the list, announces that, and then replaces it wherever it was a default. The
// entry in owners_ stays, so queries about the withdrawn id still reach its provider.
void Hal::withdraw(AudioObjectID object) {
  std::vector<AudioObjectID> remaining;
  bool was_input = false;
  bool was_output = false;
  {
    std::lock_guard lock(objects_mutex_);
    std::erase(devices_, object);
    // Copied under the same lock as the default flags, so the search for a successor can query
    // providers without holding it.
    remaining = devices_;
    was_input = default_input_ == object;
    was_output = default_output_ == object;
  }
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  notifications_.post(kAudioObjectSystemObject, {&devices, 1});
  for (const auto& [was_default, default_scope] : {std::pair{was_input, kAudioObjectPropertyScopeInput},
                                                    std::pair{was_output, kAudioObjectPropertyScopeOutput}}) {
    if (!was_default) continue;
    // A copy for the lambda: clang before 16 cannot capture a structured binding.
    const AudioObjectPropertyScope scope = default_scope;
    // The first remaining device with streams in that direction wins. With 2, 3 and 5 listed and
    // default output 3 withdrawn, 2 takes over if it has output streams, otherwise 5 if it has;
    // with no match the default becomes kAudioObjectUnknown.
    auto next = std::find_if(remaining.begin(), remaining.end(),
                             [&](AudioObjectID d) { return device_has_streams(d, scope); });
    set_default_device(scope, next == remaining.end() ? kAudioObjectUnknown : *next);
  }
}

// Unlike a client's request, this makes no checks on the device and asks no provider. A scope
// other than input counts as output.
void Hal::set_default_device(AudioObjectPropertyScope scope, AudioObjectID device) {
  const bool input = scope == kAudioObjectPropertyScopeInput;
  {
    std::lock_guard lock(objects_mutex_);
    AudioObjectID& current = input ? default_input_ : default_output_;
    // Setting the same device again returns here, so listeners hear only of real changes.
    if (current == device) return;
    current = device;
  }
  const AudioObjectPropertyAddress changed{
      input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice,
      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  notifications_.post(kAudioObjectSystemObject, {&changed, 1});
}

void Hal::properties_changed(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
  notifications_.post(object, addresses);
}

// The time is in nanoseconds, not in the host ticks that an AudioTimeStamp carries. A task still
// pending at the next install() is discarded.
void Hal::schedule(std::uint64_t host_time_ns, std::function<void()> task) {
  notifications_.schedule(host_time_ns, std::move(task));
}

}  // namespace orvena::coreaudio::detail
