/*
 * Stands between the HAL and one AudioServer. The HAL's property, I/O and clock calls go down to
 * server_, while the server's publications and change notices come back up through the private
 * ObjectPublisher side to host_. server_ stays null until attach() has started it, so each
 * forwarding call checks it first and otherwise answers as if no plug-in object existed.
 */
#include "platform/audioserver/plug_in_device_provider.h"

#include <utility>

#include "common/log.h"

namespace orvena::audioserver {

PlugInDeviceProvider::PlugInDeviceProvider(AudioServerSettings settings) : settings_(std::move(settings)) {
  // Whatever the caller put in these two fields is overwritten. The publisher is a plain pointer
  // to this object, through which the server reaches publish() and withdraw().
  settings_.mode = ClockDomain::Mode::HalDriven;
  settings_.publisher = this;
}

// server_ is the last member declared, so it is destroyed first, right after this body, while
// host_ can still be read as null by withdraw() and properties_changed().
PlugInDeviceProvider::~PlugInDeviceProvider() {
  // The HAL is replacing its providers (and may hold its own lock): the
  // unload that follows tells it nothing more.
  host_ = nullptr;
}

void PlugInDeviceProvider::attach(coreaudio::ProviderHost& host) {
  // Set before the start, because publish() uses host_ without a check.
  host_ = &host;
  auto server = AudioServer::start(settings_);
  if (!server) {
    // attach() has no result to return, so a failed start is only logged. The provider stays
    // installed with no server, and restart() then reports an error rather than trying the start
    // again.
    ORVENA_WARN("orvena::audioserver", "Audio server plug-ins not loaded", log::field("error", server.error().chain()));
    return;
  }
  server_ = std::move(*server);
}

Status PlugInDeviceProvider::restart() {
  if (!server_) return Error("The audio server is not running");
  return server_->restart();
}

void PlugInDeviceProvider::wait_for_control_work() {
  if (server_) server_->wait_for_control_work();
}

bool PlugInDeviceProvider::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return server_ && server_->has_property(object, address);
}

OSStatus PlugInDeviceProvider::is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    Boolean* settable) {
  // Without a server no object id can belong to a plug-in, hence the bad-object status here and in
  // the calls below.
  if (!server_) return kAudioHardwareBadObjectError;
  return server_->is_property_settable(object, address, settable);
}

OSStatus PlugInDeviceProvider::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      UInt32 qualifier_size, const void* qualifier, UInt32* size) {
  if (!server_) return kAudioHardwareBadObjectError;
  return server_->get_property_data_size(object, address, qualifier_size, qualifier, size);
}

OSStatus PlugInDeviceProvider::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                                 void* data) {
  if (!server_) return kAudioHardwareBadObjectError;
  return server_->get_property_data(object, address, qualifier_size, qualifier, io_size, data);
}

OSStatus PlugInDeviceProvider::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 UInt32 qualifier_size, const void* qualifier, UInt32 size,
                                                 const void* data) {
  if (!server_) return kAudioHardwareBadObjectError;
  return server_->set_property_data(object, address, qualifier_size, qualifier, size, data);
}

coreaudio::DeviceIo* PlugInDeviceProvider::device_io(AudioObjectID device) {
  return server_ ? server_->device_io(device) : nullptr;
}

Expected<std::unique_ptr<coreaudio::DrivenClock>> PlugInDeviceProvider::drive_clock(AudioObjectID device) {
  if (!server_) return Error("The audio server is not running");
  return server_->drive_clock(device);
}

std::shared_ptr<coreaudio::DrivenOutput> PlugInDeviceProvider::driven_output(AudioObjectID device) {
  return server_ ? server_->driven_output(device) : nullptr;
}

// Passing *this ties the new id to this provider.
AudioObjectID PlugInDeviceProvider::publish(AudioClassID class_id) { return host_->publish(*this, class_id); }

void PlugInDeviceProvider::withdraw(AudioObjectID object) {
  // Does nothing once the destructor has cleared host_.
  if (host_ != nullptr) host_->withdraw(object);
}

void PlugInDeviceProvider::properties_changed(AudioObjectID object,
                                              std::span<const AudioObjectPropertyAddress> addresses) {
  if (host_ != nullptr) host_->properties_changed(object, addresses);
}

}  // namespace orvena::audioserver
