// The program's ways out, each taken while noise reduction is on and
// "ORVENA Microphone" is the desktop's default input: the status item's quit
// entry, SIGTERM, its window destroyed by another program, and the display
// lost. Every one ends as quit does: the desktop's previous default input
// back, the published microphone out of the sound server, the remembered
// input forgotten and the engine stopped, with exit status 0, and 1 for the
// lost display, the one real failure among them.
//
// The program is the built `orvena`, started as the desktop starts it on
// this test's display and session bus, with a private sound server (a test
// microphone, the desktop's default) and a stand-in panel host, whose menu
// switches noise reduction on as the user does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/launch.h"
#include "common/testing/files.h"
#include "platform/audioserver/sound_server_microphone.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/desktop/testing/status_notifier_host.h"
#include "platform/desktop/testing/x11_client.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
namespace pt = coreaudio::pulse::testing;
using desktop::testing::StatusNotifierHost;
using testing::eventually;
using testing::Launch;
using namespace std::chrono_literals;

class ProgramExit : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(host_.owned());
    auto server = pt::TestServer::start();
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    auto mic = server_->add_test_microphone("Test Microphone");
    ASSERT_TRUE(mic) << mic.error().chain();
    mic_ = *mic;
  }

  std::string default_source() {
    auto info = server_->control().server_info();
    return info ? info->default_source : "(no answer)";
  }
  // What the program published in the server: its sink and its source.
  std::vector<std::string> published() {
    std::vector<std::string> names;
    if (auto sinks = server_->control().sinks()) {
      for (const auto& sink : *sinks) {
        if (!sink.published.empty()) names.push_back(sink.name);
      }
    }
    if (auto sources = server_->control().sources()) {
      for (const auto& source : *sources) {
        if (!source.published.empty() && !source.monitor) names.push_back(source.name);
      }
    }
    return names;
  }
  // The entry of the program's status-item menu with this label, clicked.
  bool click_menu(const std::string& label) {
    const auto items = host_.items();
    if (items.empty()) return false;
    const auto item = StatusNotifierHost::read_item(items.back());
    if (!item) return false;
    const auto menu = StatusNotifierHost::read_menu(items.back(), item->menu_path);
    if (!menu) return false;
    for (const auto& entry : *menu) {
      if (entry.label == label) return StatusNotifierHost::click(items.back(), item->menu_path, entry.id);
    }
    return false;
  }

  StatusNotifierHost host_;
  std::unique_ptr<pt::TestServer> server_;
  pt::TestMicrophone mic_;
};

TEST_F(ProgramExit, EveryWayOutGivesTheMicrophoneBackAsQuitDoes) {
  const auto end_window = [](pid_t pid, bool (*end)(unsigned long)) {
    return end(desktop::testing::x11_window_of_process(pid, "ORVENA"));
  };
  const struct Case {
    const char* way_out;
    std::function<bool(ProgramExit&, pid_t)> end;
    int status;
  } cases[] = {
      {"the status item's quit entry", [](ProgramExit& t, pid_t) { return t.click_menu("Quitter ORVENA"); }, 0},
      {"SIGTERM", [](ProgramExit&, pid_t pid) { return ::kill(pid, SIGTERM) == 0; }, 0},
      {"the window destroyed by another program",
       [&](ProgramExit&, pid_t pid) { return end_window(pid, desktop::testing::destroy_x11_window); }, 0},
      {"the display lost", [&](ProgramExit&, pid_t pid) { return end_window(pid, desktop::testing::kill_x11_client); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way_out);
    ASSERT_TRUE(server_->control().set_default_source(mic_.source));
    orvena::testing::TemporaryFolder home;
    const fs::path config = home.path() / "config/com.orvena.desktop";
    fs::create_directories(config);
    {
      std::ofstream(config / "system_mic.json") << R"({"enabled":true})";
    }
    Launch program(ORVENA_PROGRAM, {}, server_->address(), home.path(), Launch::Bus::kSession, "orvena.log");
    // A program starting its window on a loaded machine takes a while.
    ASSERT_TRUE(eventually([&] { return click_menu("Activer la réduction de bruit"); }, 60s)) << program.log();
    ASSERT_TRUE(
        eventually([&] { return default_source() == audioserver::SoundServerMicrophone::kSourceName; }, 60s))
        << program.log();
    ASSERT_TRUE(fs::exists(config / "system_mic_previous.json"));
    ASSERT_EQ(published().size(), 2U);

    ASSERT_TRUE(c.end(*this, program.pid()));
    EXPECT_EQ(program.wait(), c.status) << program.log();
    EXPECT_EQ(default_source(), mic_.source);
    EXPECT_EQ(published(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(config / "system_mic_previous.json"));
    EXPECT_EQ(orvena::testing::read_file(config / "system_mic.json"), R"({"enabled":true})");
    const std::string log = program.log();
    for (const char* line : {"Micro par défaut du système rétabli : Test Microphone", "Audio engine stopped"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace orvena::app
