/*
 * Exercises the logger from directive text to written record. The filter and format tests call the
 * pure functions with fixed inputs, including one fixed time, so whole lines can be compared. The
 * capture test goes through the macros and a ScopedCapture, which swaps the process-wide sink and
 * puts it back. The install test cannot undo its change and so runs in a child process, reporting
 * through its exit code.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "common/realtime_log.h"

namespace orvena::log {
namespace {

using L = Level;

// Goes through from_env_value and not parse, so the fallback to info is covered too. The paired
// rows matter: for "debug,bogus=loud" Info passes while Debug does not, which shows that the good
// "debug" item is thrown away along with the bad one.
TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* env;  // nullptr: unset
    L level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, L::Info, "orvena", true},
      {nullptr, L::Debug, "orvena", false},
      {"debug", L::Debug, "orvena_engine::pipeline", true},
      {"debug", L::Trace, "orvena_engine::pipeline", false},
      {"", L::Error, "orvena", false},  // empty list enables nothing
      {"warn,orvena_engine=trace", L::Trace, "orvena_engine::pipeline", true},
      {"warn,orvena_engine=trace", L::Info, "orvena", false},
      {"warn,orvena_engine=trace", L::Warn, "orvena", true},
      {"orvena=debug", L::Debug, "orvena::commands", true},
      {"orvena=debug", L::Debug, "orvena_engine", false},  // `orvena` does not cover `orvena_engine`
      {"info,orvena_engine::pipeline=off", L::Error, "orvena_engine::pipeline", false},
      {"info,orvena_engine::pipeline=off", L::Info, "orvena_engine::output", true},
      {"orvena_engine", L::Trace, "orvena_engine::denoise", true},  // bare target: every level
      {"ORVENA_ENGINE=DEBUG", L::Debug, "ORVENA_ENGINE", true},       // level names in any case
      {"debug,bogus=loud", L::Info, "orvena", true},                 // a bad directive: the whole value falls back to info
      {"debug,bogus=loud", L::Debug, "orvena", false},
      {"a b=info", L::Info, "orvena", true},                         // bad target characters: fallback too
      {"trace,orvena=info", L::Debug, "orvena::x", false},           // most specific target wins
  };
  for (const Case& c : cases) {
    const Filter filter = Filter::from_env_value(c.env);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "ORVENA_LOG=" << (c.env ? c.env : "(unset)") << " " << level_name(c.level) << " " << c.target;
  }
}

// This value becomes the threshold that the macros test first. For "warn,orvena=trace" it is
// Trace, although other targets stop at warn. An empty list and "off" both give none, so no level
// gets through.
TEST(LogFilter, MostVerboseLevel) {
  EXPECT_EQ(Filter::from_env_value("warn,orvena=trace").most_verbose(), L::Trace);
  EXPECT_EQ(Filter::from_env_value("").most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::from_env_value("off").most_verbose(), std::nullopt);
}

TEST(LogFormat, LineLayoutAndColours) {
  const Field fields[] = {field("rate", 48000), field("gain", 0.1f), field_debug("device", "Mic \"A\"")};
  // 1,765,000,000 whole seconds and 123,456 microseconds; the second part is the fraction expected
  // in the line.
  const Record record{std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'000'000'123'456)),
                      L::Info, "orvena_engine::pipeline", "Pipeline thread started", fields};
  // Two spaces stand before INFO: one separates it from the time, the other pads the four letters
  // to five.
  EXPECT_EQ(format_line(record, false),
            "2025-12-06T05:46:40.123456Z  INFO orvena_engine::pipeline: Pipeline thread started "
            "rate=48000 gain=0.1 device=\"Mic \\\"A\\\"\"");
  EXPECT_NE(format_line(record, true).find("\x1b["), std::string::npos);

}

// Colours stay on unless NO_COLOR holds text: unset, empty and a value that
// is not Unicode all count as no value.
TEST(LogFormat, NoColorTurnsColoursOffOnlyWithText) {
  // "1\x80" starts as valid text and then breaks, so the whole value has to be checked and not
  // just its first character. "é" is valid although it is not ASCII.
  const struct {
    const char* value;
    bool colours;
  } cases[] = {{nullptr, true}, {"", true}, {"\xff", true}, {"1\x80", true},
               {"1", false},    {"0", false}, {"é", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(colours_from_env_value(c.value), c.colours) << ::testing::PrintToString(c.value ? c.value : "(unset)");
  }
}

// A literal reaches field() as a char array and must take the C string overload; converted to bool
// it would show as "true". 7u goes through the integer template, while the flag takes the bool
// overload.
TEST(LogFormat, FieldsOfEveryTypeInTheirDisplayForm) {
  const char* pointer = "ORVENA Microphone";
  const std::string text = "text";
  const Field fields[] = {field("literal", "orvena_mic"), field("pointer", pointer), field("string", text),
                          field("view", std::string_view("view")), field("flag", true), field("count", 7u)};
  std::vector<std::pair<std::string, std::string>> shown;
  for (const Field& f : fields) shown.emplace_back(f.name, f.value);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"literal", "orvena_mic"},
                                                                    {"pointer", "ORVENA Microphone"},
                                                                    {"string", "text"},
                                                                    {"view", "view"},
                                                                    {"flag", "true"},
                                                                    {"count", "7"}}));
}

// Text from outside (a server's message, a device's name) goes into a record
// whole; its line stays one line, and a terminal receives no control from it.
TEST(LogFormat, ControlCharactersAreEscapedInEveryPart) {
  using namespace std::string_literals;
  // Some literals are split, as in "\x9b" "2J", because a hex escape swallows every hex digit
  // after it and would take the 2 as well. The s suffix keeps the NUL inside its string. The same
  // C1 control appears both as valid UTF-8 and as a bare byte, since the two are escaped
  // differently.
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a forged record", "1.2.3\n2025-12-06T05:46:40.123456Z ERROR orvena: forged",
       "1.2.3\\n2025-12-06T05:46:40.123456Z ERROR orvena: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escapes", "\x1b[2J\x1b[H\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}[H\\u{1b}]0;title\\u{7}"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\u{0}b\\u{7f}"},
      {"C1 controls", "\xc2\x9b" "2J \xc2\x85", "\\u{9b}2J \\u{85}"},
      {"bytes that are not UTF-8", "\x9b" "2J \xff \xe2\x82", "\\x9b2J \\xff \\xe2\\x82"},
      {"text stays as it is", "réduction — 100 % \"ok\" \\ 🎙", "réduction — 100 % \"ok\" \\ 🎙"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text stands as a field value and a field name here, and as target and message below, so
    // each part of the line is covered.
    const Field fields[] = {field("version", c.text), field(c.text, 1)};
    const Record record{std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'000'000'123'456)),
                        L::Warn, c.text, c.text, fields};
    for (const bool colours : {false, true}) {
      const std::string line = format_line(record, colours);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.find('\r'), std::string::npos);
      // A coloured line holds escape codes of its own, so the exact text is compared for the plain
      // form only; the line break checks hold for both.
      if (!colours) {
        EXPECT_EQ(line, "2025-12-06T05:46:40.123456Z  WARN " + c.shown + ": " + c.shown + " version=" + c.shown + " " +
                            c.shown + "=1");
      }
    }
  }
}

// The three records take three paths with the threshold at Info. The debug one stops at the
// threshold, the orvena_engine one passes it but no directive covers its target, and
// orvena::commands is covered by orvena. Only the last calls expensive(), so the count is 1.
TEST(LogCapture, DisabledRecordsEvaluateNothing) {
  ScopedCapture capture("orvena=info");
  int evaluations = 0;
  auto expensive = [&] {
    ++evaluations;
    return std::string("x");
  };
  ORVENA_DEBUG("orvena", "hidden", field("value", expensive()));
  ORVENA_INFO("orvena_engine", "other target", field("value", expensive()));
  ORVENA_INFO("orvena::commands", "shown", field("value", expensive()));
  EXPECT_EQ(evaluations, 1);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "shown");
  EXPECT_EQ(entries[0].field("value"), "x");
  EXPECT_TRUE(capture.sink().contains(L::Info, "shown"));
}

// The process-wide sink can be installed once, so the test runs in a child
// process of its own: the test program's sink stays as it was, and the test
// can run again. Installing also starts the logging thread, which writes a
// real-time record without anyone flushing the queue.
TEST(LogInstall, SecondSinkIsRefusedAndTheLoggingThreadWrites) {
  // Each exit code names the step that failed: 1 the first install, 2 a second install that was
  // accepted, 3 no record within ten seconds. The sink is polled directly, because reading through
  // ScopedCapture would flush the queue and hide a logging thread that does not run. Success
  // leaves through std::exit, which also runs the static destructors, while _Exit skips them.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<CaptureSink>();
        if (!install(sink, Filter::from_env_value("info"))) std::_Exit(1);
        if (install(std::make_shared<CaptureSink>(), Filter::from_env_value("info"))) std::_Exit(2);
        ORVENA_RT_WARN("orvena", "from the audio thread");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sink->contains(Level::Warn, "from the audio thread")) {
          // The steady clock keeps a change of the system time from cutting the wait short or
          // stretching it.
          if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvena::log
