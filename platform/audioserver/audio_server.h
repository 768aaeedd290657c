// The audio server stand-in: what the system audio server does for the
// audio-server plug-ins installed in its plug-in folder. It loads every bundle
// there, calls its factory and Initialize with a host interface of its own,
// gives the plug-in's objects global ids, answers property calls on them
// (forwarded to the plug-in, plus the properties the server itself adds to
// every device), forwards the plug-in's property-change notifications to
// listeners, runs configuration changes with I/O paused, and runs the I/O
// cycles of each clock domain for its clients.
//
//   auto server = AudioServer::start({.plug_in_folder = "/tmp/HAL", .mode = ClockDomain::Mode::Stepped});
//   AudioObjectID output = *(*server)->find_device("ORVENA Output");
//   auto client = (*server)->add_render_client(output, 1, render);
//   (void)(*server)->start_client(*client);
//   (*server)->step();   // stepped mode: one I/O cycle
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/audioserver/clock_domain.h"
#include "platform/audioserver/control_queue.h"
#include "platform/audioserver/plug_in_loader.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::audioserver {

// Where published objects get their global ids and their notifications go:
// by default the server's own numbering and listeners; in the CoreAudio
// stand-in, the HAL (see PlugInDeviceProvider).
class ObjectPublisher {
 public:
  virtual ~ObjectPublisher() = default;
  virtual AudioObjectID publish(AudioClassID class_id) = 0;
  // Never called with the server's locks held: the HAL may query the
  // remaining devices while withdrawing one.
  virtual void withdraw(AudioObjectID object) = 0;
  virtual void properties_changed(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) = 0;
};

struct AudioServerSettings {
  // Stands in for /Library/Audio/Plug-Ins/HAL: every "*.driver" bundle in it is loaded.
  std::filesystem::path plug_in_folder;
  ClockDomain::Mode mode = ClockDomain::Mode::RealTime;
  UInt32 buffer_frame_size = 512;
  // Null: the server numbers its objects and keeps its own listeners.
  ObjectPublisher* publisher = nullptr;
};

// Called on the server's control thread (the stepping thread in stepped
// mode) with the object and the addresses that changed. Device-list changes
// are reported on kAudioObjectSystemObject with kAudioHardwarePropertyDevices.
using PropertyListener = std::function<void(AudioObjectID object, std::span<const AudioObjectPropertyAddress>)>;

class AudioServer {
 public:
  static Expected<std::unique_ptr<AudioServer>> start(AudioServerSettings settings);
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Unloads every plug-in (its devices report 'livn' and leave the device
  // list) and loads the plug-in folder again, as restarting the system audio
  // server does. Clients of the old devices are gone.
  Status restart();

  // Global ids of the devices of every loaded plug-in, in load order.
  std::vector<AudioObjectID> devices() const;
  std::optional<AudioObjectID> find_device(const std::string& name) const;
  // Bundles that failed to load at the last start or restart, with why.
  std::vector<Error> load_errors() const;
  // The driver interfaces of the loaded plug-ins, in load order.
  std::vector<AudioServerPlugInDriverRef> plug_in_drivers() const;
  // The global id of a plug-in's own object id, for the plug-in at `plug_in_index`.
  std::optional<AudioObjectID> global_id(std::size_t plug_in_index, AudioObjectID plug_in_object) const;

  // Property calls on global ids, with the plug-in interface's statuses.
  // Object ids in values are global ids; strings are the caller's to release.
  Boolean has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* out_settable) const;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* out_size) const;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32* io_data_size, void* out_data) const;
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 data_size, const void* data);

  // The audio of a device for the HAL's I/O thread (HalDriven mode), or null.
  coreaudio::DeviceIo* device_io(AudioObjectID device) const;
  // The clock of the device's clock domain, for the caller to tick
  // (HalDriven mode); the slips it counts are announced on every device of
  // the domain.
  Expected<std::unique_ptr<coreaudio::DrivenClock>> drive_clock(AudioObjectID device);
  // What a client of the device shares with whoever drives that clock.
  std::shared_ptr<coreaudio::DrivenOutput> driven_output(AudioObjectID device) const;

  // Listeners match wildcards in the selector and the scope.
  UInt64 add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyListener listener);
  void remove_listener(UInt64 listener);

  // Clients of a device's I/O, with the client's channel count (frames are
  // f32 interleaved at the device rate).
  Expected<UInt64> add_render_client(AudioObjectID device, UInt32 channels, RenderProc render);
  Expected<UInt64> add_capture_client(AudioObjectID device, UInt32 channels, CaptureProc capture);
  Status start_client(UInt64 client);
  Status stop_client(UInt64 client);
  Status remove_client(UInt64 client);

  // Stepped mode: runs the control work that is waiting (configuration
  // changes a plug-in asked for, notifications) ...
  void run_control_work();
  // ... and then one I/O cycle: moves the host clock to the earliest due
  // cycle of the running clock domains and runs what is due then.
  void step(std::size_t cycles = 1);
  // Real-time mode: waits until the control work queued so far has run.
  void wait_for_control_work();

  struct PlugIn;
  struct Object;

 private:
  struct Client {
    UInt64 id;
    ClockDomain* domain;
    UInt32 local;
    UInt64 generation;  // clients die with the plug-in load they were made in
  };
  Expected<UInt64> add_client(AudioObjectID device, UInt32 channels, RenderProc render, CaptureProc capture);
  const Client* find_client_locked(UInt64 id) const;
  // Runs `operation` on a client of the current load, under the control lock.
  template <class Operation>
  Status with_client(UInt64 id, Operation operation);
  explicit AudioServer(AudioServerSettings settings);
  void load_all();
  void unload_all();
  void publish(PlugIn& plug_in);
  AudioObjectID allocate_id(AudioClassID class_id);
  const Object* find_object(AudioObjectID global) const;
  OSStatus get_host_property(const Object& object, const AudioObjectPropertyAddress& address, UInt32* io_data_size,
                             void* out_data) const;
  OSStatus set_host_property(const Object& object, const AudioObjectPropertyAddress& address, UInt32 data_size,
                             const void* data);
  bool is_host_property(const Object& object, const AudioObjectPropertyAddress& address) const;
  void translate_value(const Object& object, const AudioObjectPropertyAddress& address, UInt32 size,
                       void* data) const;
  void notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
  void request_configuration_change(PlugIn& plug_in, AudioObjectID device);
  void perform_configuration_change(UInt64 generation, PlugIn* plug_in, AudioObjectID device);

  static OSStatus host_properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                          const AudioObjectPropertyAddress* addresses);
  static OSStatus host_copy_from_storage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
  static OSStatus host_write_to_storage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  static OSStatus host_delete_from_storage(AudioServerPlugInHostRef host, CFStringRef key);
  static OSStatus host_request_configuration_change(AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64 action, void* info);

  const AudioServerSettings settings_;
  ControlQueue control_;
  // Serialises starts, stops, restarts and configuration changes.
  std::mutex control_mutex_;
  // Guards the object tables below: shared for lookups, exclusive while
  // plug-ins are loaded or unloaded.
  mutable std::shared_mutex objects_mutex_;
  std::vector<std::unique_ptr<PlugIn>> plug_ins_;
  // What the HAL may still hold after an unload: its I/O threads keep the
  // device audio of withdrawn devices until their units stop.
  std::vector<std::unique_ptr<coreaudio::DeviceIo>> retired_device_io_;
  std::vector<Object> objects_;
  std::vector<Error> load_errors_;
  AudioObjectID next_global_id_ = 100;
  UInt64 generation_ = 0;
  std::vector<Client> clients_;  // guarded by control_mutex_
  UInt64 next_client_id_ = 1;

  struct Listener {
    UInt64 id;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    PropertyListener callback;
  };
  mutable std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  UInt64 next_listener_id_ = 1;
};

}  // namespace orvena::audioserver
