/*
 * Turns a bundle folder into a LoadedPlugIn that owns both the open library and a driver
 * reference. load() checks the description before running any of the bundle's code, and each later
 * step returns an error naming what failed. Until the last line a Library guard owns the handle,
 * so an early return closes it.
 */
#include "platform/audioserver/plug_in_loader.h"

#include <dlfcn.h>

#include <utility>

namespace orvena::audioserver {

namespace {

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// The executable name comes from the bundle's own description; it must name a
// file inside Contents/MacOS, not a path elsewhere.
bool is_plain_file_name(const std::string& name) {
  // "." and ".." hold no slash, so they are refused by name; "../Other" fails on its slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

LoadedPlugIn::LoadedPlugIn(std::filesystem::path bundle, BundleDescription description, void* library,
                           AudioServerPlugInDriverRef driver)
    : bundle_(std::move(bundle)), description_(std::move(description)), library_(library), driver_(driver) {}

// Release runs code inside the library, so it must come before dlclose.
LoadedPlugIn::~LoadedPlugIn() {
  (*driver_)->Release(driver_);
  dlclose(library_);
}

Expected<std::unique_ptr<LoadedPlugIn>> LoadedPlugIn::load(const std::filesystem::path& bundle) {
  auto description = read_bundle_description(bundle / "Contents" / "Info.plist");
  if (!description) return Error("Failed to read the bundle description of " + bundle.string(), description.error());
  if (!is_plain_file_name(description->executable)) {
    return Error("Bundle executable is not a file name: " + description->executable);
  }
  // Looked up before dlopen, so a bundle without a factory for this type is turned away unloaded.
  const auto function_name = description->factory_function_for_type(kAudioServerPlugInTypeUUIDText);
  if (!function_name) return Error("Bundle has no audio-server plug-in factory: " + bundle.string());

  const auto executable = bundle / "Contents" / "MacOS" / description->executable;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // one plug-in's symbols from resolving another's.
  Library library(dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) return Error("Failed to load " + executable.string(), Error(dlerror()));
  auto* factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(library.get(), function_name->c_str()));
  if (factory == nullptr) return Error("Plug-in factory not found: " + *function_name);

  auto* unknown = static_cast<IUnknownVTbl**>(factory(kCFAllocatorDefault, platform::constant_uuid(kAudioServerPlugInTypeUUIDBytes)));
  if (unknown == nullptr) return Error("Plug-in factory returned nothing: " + *function_name);
  AudioServerPlugInDriverRef driver = nullptr;
  const HRESULT result = (*unknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes,
                                                    reinterpret_cast<LPVOID*>(&driver));
  if (result != S_OK || driver == nullptr) return Error("Plug-in has no audio-server driver interface");
  // release() ends the guard's ownership, leaving the destructor to close the library. Plain new
  // is used because the constructor is private, out of reach of make_unique.
  return std::unique_ptr<LoadedPlugIn>(
      new LoadedPlugIn(bundle, std::move(*description), library.release(), driver));
}

}  // namespace orvena::audioserver
