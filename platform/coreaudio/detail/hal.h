// The HAL stand-in: the system object, the global id table, the providers,
// the notification thread and the running devices' I/O threads. One per
// process, created with the default providers on first use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coreaudio/detail/device_io_thread.h"
#include "platform/coreaudio/detail/notification_thread.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::coreaudio::detail {

class Hal final : public ProviderHost {
 public:
  // The HAL with the providers installed so far; the default (simulated)
  // providers are installed on first use unless install() came first.
  static Hal& active();
  static Hal& instance();

  void install(std::vector<std::shared_ptr<DeviceProvider>> providers);

  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address, Boolean* settable);
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* size);
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32* io_size, void* data);
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 size, const void* data);
  OSStatus add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                        AudioObjectPropertyListenerProc proc, void* client_data);
  OSStatus remove_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           AudioObjectPropertyListenerProc proc, void* client_data);
  std::size_t listener_count() const { return notifications_.listener_count(); }
  void flush_notifications() { notifications_.flush(); }

  // Audio units start and stop their device's I/O through these.
  OSStatus attach_io(AudioObjectID device, IoClient& client, DeviceIo** io);
  void detach_io(AudioObjectID device, IoClient& client);
  std::size_t running_io_threads() const;
  DeviceIo* device_io(AudioObjectID device);
  Expected<std::unique_ptr<DrivenClock>> drive_clock(AudioObjectID device);
  std::shared_ptr<DrivenOutput> driven_output(AudioObjectID device);

  // A status that setting a default device returns (0 to heal), for tests.
  void fail_default_device_changes(OSStatus status);

  // ProviderHost
  AudioObjectID publish(DeviceProvider& provider, AudioClassID class_id) override;
  void withdraw(AudioObjectID object) override;
  void set_default_device(AudioObjectPropertyScope scope, AudioObjectID device) override;
  void properties_changed(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) override;
  void schedule(std::uint64_t host_time_ns, std::function<void()> task) override;

 private:
  Hal() = default;
  DeviceProvider* provider_of(AudioObjectID object) const;
  // Forgets every object, device and default (not the providers).
  void clear_objects_locked();
  bool device_has_streams(AudioObjectID device, AudioObjectPropertyScope scope);
  OSStatus get_system_property(const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
                               bool size_only);
  OSStatus set_default_from_client(AudioObjectPropertyScope scope, UInt32 size, const void* data);

  NotificationThread notifications_;
  std::once_flag defaults_once_;
  std::atomic<bool> installed_{false};

  mutable std::mutex objects_mutex_;
  std::vector<std::shared_ptr<DeviceProvider>> providers_;
  std::map<AudioObjectID, DeviceProvider*> owners_;
  std::vector<AudioObjectID> devices_;
  AudioObjectID default_input_ = kAudioObjectUnknown;
  AudioObjectID default_output_ = kAudioObjectUnknown;
  AudioObjectID next_id_ = kAudioObjectSystemObject + 1;
  OSStatus default_change_failure_ = kAudioHardwareNoError;

  mutable std::mutex io_mutex_;
  std::map<AudioObjectID, std::unique_ptr<DeviceIoThread>> io_threads_;
};

}  // namespace orvena::coreaudio::detail
