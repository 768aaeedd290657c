#include "platform/desktop/autostart/xdg_autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/files.h"
#include "platform/desktop/autostart/launch_at_login_commands.h"

namespace orvena::desktop::autostart {
namespace {

using ::testing::HasSubstr;
using orvena::testing::read_file;
using orvena::testing::TemporaryFolder;

class XdgAutostartTest : public ::testing::Test {
 protected:

  XdgAutostart autostart(const std::filesystem::path& program = "/opt/orvena/orvena") const {
    return XdgAutostart({.config_home = folder / "config", .program = program});
  }

  TemporaryFolder temporary;
  const std::filesystem::path folder = temporary.path();
};

TEST_F(XdgAutostartTest, EntryForAPathWithABlankAndAQuote) {
  const XdgAutostart component = autostart("/opt/My \"Apps\"/orvena");
  ASSERT_TRUE(component.enable());
  EXPECT_EQ(component.entry_path(), folder / "config/autostart/ORVENA.desktop");
  EXPECT_EQ(read_file(component.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ORVENA\n"
            "Exec=\"/opt/My \\\\\"Apps\\\\\"/orvena\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::filesystem::status(folder / "config/autostart").permissions(), std::filesystem::perms(0700));
  // A literal percent is doubled, or it would start a field code.
  EXPECT_EQ(autostart_exec("/opt/100%/orvena"), "\"/opt/100%%/orvena\" --minimized");
}

TEST_F(XdgAutostartTest, CommandsFollowTheRegistration) {
  const XdgAutostart component = autostart();
  // Disabling what is not registered is no error.
  EXPECT_FALSE(autostart_get(component));
  auto off = autostart_set(component, false);
  ASSERT_TRUE(off) << off.error().chain();
  EXPECT_FALSE(*off);

  for (int round = 0; round < 2; ++round) {  // enabling twice answers true both times
    auto on = autostart_set(component, true);
    ASSERT_TRUE(on) << on.error().chain();
    EXPECT_TRUE(*on);
    EXPECT_TRUE(autostart_get(component));
  }

  // The desktop's own switch (a hidden entry) counts as off; enabling again rewrites it.
  std::ofstream(component.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_get(component));
  EXPECT_TRUE(*autostart_set(component, true));

  off = autostart_set(component, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(std::filesystem::exists(component.entry_path()));
}

// The desktop's switches as the session reads them (GLib's key files, whose
// verdict each row repeats): the last value of a key counts, "1" and "0" are
// booleans too, and white space around lines, keys and values is skipped.
TEST(AutostartEntryEnabled, ReadsTheSwitchesAsTheSessionDoes) {
  const struct {
    const char* name;
    const char* entry;
    bool enabled;
  } cases[] = {
      {"hidden", "[Desktop Entry]\nHidden=true\n", false},
      {"hidden as 1", "[Desktop Entry]\nHidden=1\n", false},
      {"hidden, then shown", "[Desktop Entry]\nHidden=true\nHidden=false\n", true},
      {"shown, then hidden in the group repeated", "[Desktop Entry]\nHidden=0\n[A]\n[Desktop Entry]\nHidden=true\n", false},
      {"switched off as 0", "[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", false},
      {"switched off, then on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=1\n", true},
      {"white space around", "\t[Desktop Entry] \r\n\r\f Hidden \t= true \f\r\n", false},
      {"a vertical tab is part of the key", "[Desktop Entry]\n\vHidden=true\n", true},
      {"in another group", "[Desktop Action x]\nHidden=true\n", true},
      {"a localised key", "[Desktop Entry]\nHidden[fr]=true\n", true},
      {"not a boolean", "[Desktop Entry]\nHidden=True\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(c.entry), c.enabled) << c.name;
}

TEST_F(XdgAutostartTest, UnreadableOrUnwritableStates) {
  const XdgAutostart component = autostart();
  // A state that cannot be read is "off" for the getter and an error for the setter.
  std::filesystem::create_directories(component.entry_path());
  EXPECT_FALSE(component.is_enabled());
  EXPECT_FALSE(autostart_get(component));
  auto set = autostart_set(component, true);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message(), HasSubstr("cannot write the autostart entry"));

  // A configuration folder that is a file cannot hold the entry.
  std::ofstream(folder / "file") << "x";
  const XdgAutostart blocked({.config_home = folder / "file", .program = "/opt/orvena/orvena"});
  auto blocked_set = autostart_set(blocked, true);
  ASSERT_FALSE(blocked_set);
  EXPECT_THAT(blocked_set.error().message(), HasSubstr("cannot create the folder"));
  EXPECT_FALSE(autostart_get(blocked));
  EXPECT_TRUE(blocked.disable());
}

TEST_F(XdgAutostartTest, ConfigHomeFollowsTheXdgRules) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = saved_config != nullptr ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  EXPECT_EQ(*xdg_config_home(), folder);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(*xdg_config_home(), std::filesystem::path(std::getenv("HOME")) / ".config");
  if (saved_config != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// The desktop's own reader launches the entry with exactly the program and
// "--minimized", whatever characters the program's path holds.
TEST_F(XdgAutostartTest, DesktopLaunchesTheProgramWithTheSingleArgument) {
  const std::filesystem::path apps = folder / "My \"Apps\" $HOME `id` \\ dir\nnext";
  std::filesystem::create_directories(apps);
  const std::filesystem::path program = apps / "orvena";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"${0%/*}/arguments\"\n";
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  const XdgAutostart component = autostart(program);
  ASSERT_TRUE(component.enable());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(component.entry_path().c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);
  const std::filesystem::path arguments = apps / "arguments";
  for (int wait = 0; wait < 1000 && read_file(arguments).find("--minimized\n") == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(arguments), program.string() + "\n--minimized\n");
}

}  // namespace
}  // namespace orvena::desktop::autostart
