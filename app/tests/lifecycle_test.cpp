/*
 * Checks how start arguments, a second start, run events and window events act on an application's
 * windows and exit code. The tests on windows call the lifecycle functions directly on a
 * ShellFixture's app, then read back the requests each window recorded and the app's exit code,
 * where -1 stands for no exit asked for. Requests add up over a test, so later counts depend on
 * the calls before them.
 */
#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include "app/tests/shell_fixture.h"

namespace orvena::app {
namespace {

using testing::ShellFixture;

TEST(IsStartedMinimized, OnlyTheExactWord) {
  // The NUL case needs its explicit length: 11 characters of the word, the NUL and the "x" make
  // 13. Built from the literal alone, the string would end at the NUL and equal the exact word.
  const struct {
    std::vector<std::string> args;
    bool minimized;
  } cases[] = {
      {{"/usr/bin/orvena", "--minimized"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"/usr/bin/orvena", "--other", "--minimized"}, true},
      {{"/usr/bin/orvena"}, false},
      {{"/usr/bin/orvena", "--minimized=1"}, false},
      {{"/usr/bin/orvena", "-minimized"}, false},
      {{"/usr/bin/orvena", "--MINIMIZED"}, false},
      {{"/usr/bin/orvena", "--minimized "}, false},
      {{"/usr/bin/orvena", std::string("--minimized\0x", 13)}, false},
      {{"/usr/bin/orvena", "--minimiz\xc3\xa9"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_started_minimized(c.args), c.minimized) << c.args.back();
  // This test program was started without it.
  EXPECT_FALSE(is_started_minimized());
  // An empty argument list would also give false above, so this shows there was something to look
  // through.
  EXPECT_FALSE(process_arguments().empty());
}

TEST(Lifecycle, WindowRequestsInOrder) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  auto other = shell.app->add_window("other");
  // "--minimized" on a second start does not keep the running window hidden: the three requests
  // still come.
  on_second_instance(*shell.app, {"orvena", "--minimized"}, "/tmp");
  EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  on_run_event(*shell.app, desktop::RunEvent::Reopen, {});
  // Three requests from the second start plus three from Reopen; only the count is checked here,
  // not the words.
  EXPECT_EQ(main->requests().size(), 6u);
  EXPECT_TRUE(other->requests().empty());

  // Without a window "main" nothing is shown, not even another window.
  ShellFixture without_main;
  auto stray = without_main.app->add_window("other");
  show_main_window(*without_main.app);
  on_second_instance(*without_main.app, {"orvena"}, "/tmp");
  on_run_event(*without_main.app, desktop::RunEvent::Reopen, {});
  EXPECT_TRUE(stray->requests().empty());
}

TEST(Lifecycle, OnlyTheExitEventGivesTheMicrophoneBack) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  int restores = 0;
  const ExitHooks hooks{.restore_default_mic = [&] { ++restores; }};
  for (auto event : {desktop::RunEvent::Ready, desktop::RunEvent::ExitRequested}) on_run_event(*shell.app, event, hooks);
  EXPECT_EQ(restores, 0);
  on_run_event(*shell.app, desktop::RunEvent::Exit, hooks);
  EXPECT_EQ(restores, 1);
  EXPECT_TRUE(main->requests().empty());
  // No hook wired: the exit goes on, and nothing else is asked of the window.
  on_run_event(*shell.app, desktop::RunEvent::Exit, ExitHooks{});
  EXPECT_TRUE(main->requests().empty());
  // Handling Exit sets no exit code of its own.
  EXPECT_EQ(shell.app->exit_code.load(), -1);
  EXPECT_TRUE(shell.app->events().empty());
}

TEST(Lifecycle, ClosingHides) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  desktop::WindowEventRequest close{desktop::WindowEvent::CloseRequested};
  on_window_event(*shell.app, *main, close);
  EXPECT_TRUE(close.close_prevented);
  EXPECT_EQ(main->requests(), std::vector<std::string>{"hide"});
  desktop::WindowEventRequest focus{desktop::WindowEvent::Focused};
  on_window_event(*shell.app, *main, focus);
  EXPECT_FALSE(focus.close_prevented);
  // Still the one "hide" from the close request: gaining focus adds nothing.
  EXPECT_EQ(main->requests().size(), 1u);
  EXPECT_EQ(shell.app->exit_code.load(), -1);
}

// Another program destroyed the main window: nothing could show it again,
// and the program ends as quit does (status 0). Another window's end is no
// end of the program.
TEST(Lifecycle, TheMainWindowDestroyedFromOutsideQuits) {
  ShellFixture shell;
  auto other = shell.app->add_window("other");
  desktop::WindowEventRequest other_gone{desktop::WindowEvent::Destroyed};
  // The app has no main window at this point, yet the code stays -1: what counts is which window
  // was destroyed, not whether a main one exists.
  on_window_event(*shell.app, *other, other_gone);
  EXPECT_EQ(shell.app->exit_code.load(), -1);
  auto main = shell.app->add_window();
  desktop::WindowEventRequest gone{desktop::WindowEvent::Destroyed};
  on_window_event(*shell.app, *main, gone);
  EXPECT_EQ(shell.app->exit_code.load(), 0);
  EXPECT_TRUE(main->requests().empty());
}

}  // namespace
}  // namespace orvena::app
