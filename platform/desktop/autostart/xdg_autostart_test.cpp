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

TEST_F(XdgAutostartTest, EntryForAPathWithABlank) {
  const XdgAutostart component = autostart("/opt/My Apps/orvena");
  ASSERT_TRUE(component.enable());
  EXPECT_EQ(component.entry_path(), folder / "config/autostart/ORVENA.desktop");
  EXPECT_EQ(read_file(component.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ORVENA\n"
            "Exec=\"/opt/My Apps/orvena\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::filesystem::status(folder / "config/autostart").permissions(), std::filesystem::perms(0700));
  // The Exec quoting rules, for any path: a backslash before " ` $ \ inside
  // the quotes, a literal percent doubled (or it would start a field code).
  EXPECT_EQ(autostart_exec("/opt/My \"Apps\"/orvena"), "\"/opt/My \\\\\"Apps\\\\\"/orvena\" --minimized");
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

// Runs systemd's autostart generator, as a systemd session does at login,
// over the entries in `config_home`: whether it made a unit for the entry.
// Nothing when the generator is not installed.
std::optional<bool> systemd_makes_a_unit(const std::filesystem::path& config_home, const std::filesystem::path& out) {
  const char* generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  if (!std::filesystem::exists(generator)) return std::nullopt;
  std::filesystem::create_directories(out);
  const std::string command = "env -i XDG_CONFIG_HOME='" + config_home.string() +
                              "' XDG_CONFIG_DIRS=/nonexistent " + generator + " '" + out.string() + "' '" +
                              out.string() + "' '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return std::filesystem::exists(out / "app-ORVENA@autostart.service");
}

// Paths the session starts: the entry is written, and GLib's reader launches
// exactly the program with "--minimized" (systemd's generator, when present,
// makes a unit of it too).
TEST_F(XdgAutostartTest, TheSessionStartsEveryPathThatIsAccepted) {
  for (const char* name : {"My Apps", "réglages 🎙", "a;b&c|d", "(x) [y] <z> {w}", "#~=*!?", "a\u00a0b"}) {
    SCOPED_TRACE(name);
    TemporaryFolder root;
    const std::filesystem::path apps = root.path() / name;
    std::filesystem::create_directories(apps);
    const std::filesystem::path program = apps / "orvena";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"${0%/*}/arguments\"\n";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const XdgAutostart component({.config_home = root.path() / "config", .program = program});
    EXPECT_EQ(autostart_refusal(program), std::nullopt);
    const auto on = autostart_set(component, true);
    ASSERT_TRUE(on) << on.error().chain();
    EXPECT_TRUE(*on);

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
    EXPECT_NE(systemd_makes_a_unit(root.path() / "config", root.path() / "units"), false);
  }
}

// Paths the session would not start are refused with a text for the page,
// nothing is written, and the switch reads off. Each row says which reader
// refuses the entry such a path makes (as the Exec rules would write it).
TEST_F(XdgAutostartTest, PathsTheSessionWouldNotStartAreRefused) {
  const struct {
    const char* name;
    std::string folder;
    const char* refusal;
  } cases[] = {
      {"percent: GLib and systemd look up \"100%%\"", "100%", "contient « % »"},
      {"not UTF-8: no Desktop Entry holds it", "caf\xe9", "n’est pas en UTF-8"},
      {"quote: systemd refuses it in a program name", "My \"Apps\"", "contient « \" »"},
      {"apostrophe: the same", "Jo's", "contient « ' »"},
      {"backslash: systemd reads \\s as a blank", "a\\sb", "contient « \\ »"},
      {"dollar: systemd reads \\$ as an unknown escape", "$HOME", "contient « $ »"},
      {"backquote: the same", "`id`", "contient « ` »"},
      {"line feed: systemd refuses control characters", "a\nb", "contient un caractère de contrôle"},
      {"tab", "a\tb", "contient un caractère de contrôle"},
      {"DEL", "a\x7f", "contient un caractère de contrôle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path program = folder / c.folder / "orvena";
    const XdgAutostart component = autostart(program);
    const auto on = autostart_set(component, true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(),
              std::string("Lancement au démarrage impossible : la session ne lance pas un programme dont le chemin ") +
                  c.refusal + ". Placez ORVENA dans un autre dossier.");
    EXPECT_FALSE(std::filesystem::exists(component.entry_path()));
    EXPECT_FALSE(autostart_get(component));

    // An entry left by an earlier version for such a path reads as off too.
    std::filesystem::create_directories(component.entry_path().parent_path());
    std::ofstream(component.entry_path()) << autostart_entry({.config_home = folder / "config", .program = program});
    EXPECT_FALSE(autostart_get(component));
    EXPECT_TRUE(component.disable());
  }
}

// GLib's own reader does not launch the entries the Exec rules make for the
// first two rows above: the refusal is no stricter than the session there.
TEST_F(XdgAutostartTest, GLibLaunchesNoEntryForAPercentOrBytesThatAreNotUTF8) {
  for (const std::string name : {"100%", "caf\xe9"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path program = folder / name / "orvena";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::filesystem::path entry = folder / "entry.desktop";
    std::ofstream(entry, std::ios::trunc) << autostart_entry({.config_home = folder, .program = program});
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info != nullptr) {
      GError* error = nullptr;
      EXPECT_FALSE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error));
      if (error != nullptr) g_error_free(error);
      g_object_unref(info);
    }
  }
}

}  // namespace
}  // namespace orvena::desktop::autostart
