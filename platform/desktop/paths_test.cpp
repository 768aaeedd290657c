/*
 * Checks the folder lookup against a table of environment values, and the program lookup against
 * the test binary itself. The environment is process-wide, so scoped guards set the variables and
 * put them back.
 */
#include "platform/desktop/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvena::desktop {
namespace {

// Sets or unsets a variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. An unset variable leaves old_ empty, which is distinct from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the guard, as the string literals here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDirs, FollowXdgWithItsDefaults) {
  const struct {
    const char* config_home;
    const char* data_home;
    const char* config;
    const char* data;
  } cases[] = {
      {"/x/conf", "/x/data", "/x/conf/com.orvena.desktop", "/x/data/com.orvena.desktop"},
      {nullptr, nullptr, "/home/u/.config/com.orvena.desktop", "/home/u/.local/share/com.orvena.desktop"},
      {"", "", "/home/u/.config/com.orvena.desktop", "/home/u/.local/share/com.orvena.desktop"},
      {"relative", "rel", "/home/u/.config/com.orvena.desktop", "/home/u/.local/share/com.orvena.desktop"},
  };
  const ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    // Both guards end with each iteration, so no case sees the values of the one before.
    const ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    const ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(app_config_dir("com.orvena.desktop")->string(), c.config);
    EXPECT_EQ(app_data_dir("com.orvena.desktop")->string(), c.data);
  }
}

TEST(RunningProgram, IsThisProgramsFile) {
  auto program = running_program();
  ASSERT_TRUE(program);
  // Holds only while the test binary keeps this file name.
  EXPECT_EQ(program->filename(), "desktop_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*program));
}

}  // namespace
}  // namespace orvena::desktop
