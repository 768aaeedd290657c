/*
 * Builds the per-user folders in layers: an absolute XDG variable wins, otherwise a fallback under
 * the home directory, and the identifier is appended last. A missing home is an error only when
 * the fallback is needed.
 */
#include "platform/desktop/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace orvena::desktop {
namespace {

namespace fs = std::filesystem;

Expected<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  // The entry lives in static storage that a later passwd lookup may overwrite, so the path is
  // copied out at once.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return Error("No home directory for this user");
}

// Testing the first character rejects empty and relative values alike: with HOME=/home/u,
// XDG_CONFIG_HOME="rel" gives /home/u/.config.
Expected<fs::path> xdg_base(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return fs::path(value);
  auto home = home_dir();
  if (!home) return std::move(home).error();
  return *home / fallback_under_home;
}

Expected<fs::path> app_dir(const char* variable, const char* fallback, std::string_view identifier) {
  auto base = xdg_base(variable, fallback);
  if (!base) return std::move(base).error();
  // The identifier must be relative, since appending an absolute path would replace the base.
  return *base / identifier;
}

}  // namespace

Expected<fs::path> app_config_dir(std::string_view identifier) {
  return app_dir("XDG_CONFIG_HOME", ".config", identifier);
}

Expected<fs::path> app_data_dir(std::string_view identifier) {
  return app_dir("XDG_DATA_HOME", ".local/share", identifier);
}

Expected<fs::path> app_cache_dir(std::string_view identifier) {
  return app_dir("XDG_CACHE_HOME", ".cache", identifier);
}

Expected<fs::path> running_program() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return Error("The program's file cannot be found", Error(error.message()));
  return program;
}

}  // namespace orvena::desktop
