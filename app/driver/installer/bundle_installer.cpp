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

// Whether `target`, read from a link in `folder` (relative to the bundle's
// top), names something below the top: relative, and never climbing above it.
bool stays_below_the_top(const fs::path& folder, const fs::path& target) {
  if (target.is_absolute()) return false;
  std::ptrdiff_t depth = 0;
  for (const fs::path& part : folder) {
    if (part != ".") ++depth;
  }
  for (const fs::path& part : target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

bool is_within(const fs::path& path, const fs::path& top) {
  const fs::path relative = path.lexically_relative(top);
  return !relative.empty() && *relative.begin() != "..";
}

// The links of the copied bundle are kept as links (a bundle may hold some),
// so each must lead to something inside the bundle wherever it is installed:
// its text says so (relative, never above the top; an absolute link would
// lead back to where the copy came from) and so does the link resolved
// through the bundle's other links (one link to the top and another through
// it and ".." would leave).
Status check_links_stay_inside(const fs::path& top) {
  std::error_code error;
  const fs::path real_top = fs::canonical(top, error);
  if (error) return Error("cannot resolve " + top.string() + ": " + error.message());
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_symlink(error) || error) continue;
    const fs::path& link = it->path();
    const fs::path target = fs::read_symlink(link, error);
    if (error) break;
    // The target resolved, not the link: a link to nothing would not be.
    const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, error);
    if (error || !stays_below_the_top(link.parent_path().lexically_relative(top), target) ||
        !is_within(resolved, real_top)) {
      return Error("the bundle's link " + link.lexically_relative(top).string() + " -> " + target.string() +
                   " leads outside the bundle");
    }
  }
  if (error) return Error("cannot read " + top.string() + ": " + error.message());
  return {};
}

}  // namespace

Status install_bundle(const fs::path& bundle_path, const fs::path& plug_in_folder) {
  std::error_code error;
  // The bundle's own path may be a link (to a build's output, say): the copy
  // starts from the folder it leads to.
  const fs::path bundle = fs::canonical(bundle_path, error);
  if (error || !fs::is_directory(bundle, error)) {
    return Error("cannot read the bundle " + bundle_path.string() + ": " +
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
  } else if (Status links = check_links_stay_inside(staged); !links) {
    // Checked on the copy: what is checked is what would be installed.
    installed = Error("refusing to install " + bundle.string(), links.error());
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
