#include "app/driver/installer/bundle_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/driver/driver_bundle.h"

namespace orvena::app::driver {

namespace {

namespace fs = std::filesystem;

Error system_error(const std::string& what, int code) { return Error(what + ": " + std::strerror(code)); }

// Puts `staged` in place of `target` in one step; afterwards `staged` names
// the replaced bundle (if there was one), for removal.
Status swap_in(const fs::path& staged, const fs::path& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno == ENOENT) {
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    return system_error("cannot move the bundle to " + target.string(), errno);
  }
  if (errno != EINVAL && errno != ENOSYS) return system_error("cannot replace " + target.string(), errno);
  // A file system without exchange: move the old copy aside first (a short
  // window without a bundle, never a torn one).
  const fs::path aside = staged.string() + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) return system_error("cannot move " + target.string(), errno);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int code = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return system_error("cannot move the bundle to " + target.string(), code);
  }
  std::error_code ignored;
  fs::rename(aside, staged, ignored);
  return {};
}

}  // namespace

Status install_bundle(const fs::path& bundle, const fs::path& plug_in_folder) {
  std::error_code error;
  if (!fs::is_directory(bundle, error)) {
    return Error("cannot read the bundle " + bundle.string() + ": " +
                 (error ? error.message() : std::string("not a folder")));
  }
  fs::create_directories(plug_in_folder, error);
  if (error) return Error("cannot create " + plug_in_folder.string() + ": " + error.message());

  // A hidden name that does not end in ".driver": the audio server never loads it.
  std::string staged_name = (plug_in_folder / ("." + std::string(kDriverBundleName) + ".XXXXXX")).string();
  if (::mkdtemp(staged_name.data()) == nullptr) return system_error("cannot write in " + plug_in_folder.string(), errno);
  const fs::path staged = staged_name;
  fs::copy(bundle, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (!error) fs::permissions(staged, fs::perms(0755), error);
  Status installed;
  if (error) {
    installed = Error("cannot copy " + bundle.string() + " to " + plug_in_folder.string() + ": " + error.message());
  } else {
    // The copy reaches the disk before the rename that makes it the installed bundle.
    if (const int folder = ::open(plug_in_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
      ::syncfs(folder);
      ::close(folder);
    }
    installed = swap_in(staged, plug_in_folder / kDriverBundleName);
  }
  fs::remove_all(staged, error);
  return installed;
}

}  // namespace orvena::app::driver
