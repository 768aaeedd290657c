#include "common/realtime_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::log {
namespace {

using L = Level;

// A queue drained into a sink of its own, apart from the process's.
struct Queue {
  explicit Queue(std::size_t capacity) : queue(capacity) {}
  template <class... Args>
  bool push(L level, const char* message, const Args&... args) {
    const std::array<RtField, sizeof...(Args)> values{detail::as_rt_field(args)...};
    return queue.push(level, "orvena_engine::test", message, values);
  }
  std::vector<CaptureSink::Entry> drain() {
    queue.drain(&sink);
    return sink.entries();
  }
  RtLogQueue queue;
  CaptureSink sink;
};

TEST(RealtimeLog, RecordsComeOutAsTheDirectFormWouldWriteThem) {
  struct Case {
    const char* name;
    std::function<bool(Queue&)> push;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::string long_text(300, 'x');
  const std::string accents = std::string(255, 'a') + "é";  // "é" would end at byte 257
  const Case cases[] = {
      {"text in the message", [](Queue& q) { return q.push(L::Warn, "DeepFilter error: {}", rt_value("encoder failed")); },
       "DeepFilter error: encoder failed", {}},
      {"fixed decimals", [](Queue& q) { return q.push(L::Warn, "Possible clipping detected ({}).", rt_fixed(1.0f, 3)); },
       "Possible clipping detected (1.000).", {}},
      {"named values are fields, in order",
       [](Queue& q) {
         return q.push(L::Info, "pipeline stats", rt_field("latency_ms", rt_fixed(23.456, 1)),
                       rt_field("underruns", std::uint64_t{7}), rt_field("drift_ppm", rt_fixed(-41.6, 0)),
                       rt_field("cpu", rt_fixed(8.12, 1, "%")), rt_field("input_db", rt_fixed(-100.0, 0)));
       },
       "pipeline stats",
       {{"latency_ms", "23.5"}, {"underruns", "7"}, {"drift_ppm", "-42"}, {"cpu", "8.1%"}, {"input_db", "-100"}}},
      {"values as display() writes them",
       [](Queue& q) {
         return q.push(L::Debug, "{} {} {} {}", -3, 0.1f, 0.25, true, rt_field("n", std::size_t{480}));
       },
       "-3 0.1 0.25 true", {{"n", "480"}}},
      {"missing values leave the braces empty", [](Queue& q) { return q.push(L::Error, "a {} b {}", 1); }, "a 1 b ", {}},
      {"a long text is cut", [&](Queue& q) { return q.push(L::Error, "{}", rt_value(long_text)); },
       std::string(kRtTextBytes, 'x'), {}},
      {"never inside a character", [&](Queue& q) { return q.push(L::Error, "{}", rt_value(accents)); },
       std::string(255, 'a'), {}},
  };
  for (const Case& c : cases) {
    Queue queue(4);
    ASSERT_TRUE(c.push(queue)) << c.name;
    const auto entries = queue.drain();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].target, "orvena_engine::test") << c.name;
    EXPECT_EQ(entries[0].message, c.message) << c.name;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const Field& f : entries[0].fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.fields) << c.name;
  }
}

// Text a real-time thread copies (a device's name) is escaped as the direct
// form's is when the logging thread writes its line.
TEST(RealtimeLog, CopiedTextCannotForgeALine) {
  struct Lines final : Sink {
    void write(const Record& record) override { lines.push_back(format_line(record, false)); }
    std::vector<std::string> lines;
  } lines;
  RtLogQueue queue(4);
  const std::string name = "Mic\n2025-12-06T05:46:40.123456Z ERROR orvena: forged\x1b[2J";
  const std::array<RtField, 2> values{RtField{nullptr, rt_value(name)}, rt_field("device", name)};
  ASSERT_TRUE(queue.push(L::Warn, "orvena_engine::test", "Device lost: {}", values));
  queue.drain(&lines);
  ASSERT_EQ(lines.lines.size(), 1u);
  const std::string shown = "Mic\\n2025-12-06T05:46:40.123456Z ERROR orvena: forged\\u{1b}[2J";
  EXPECT_TRUE(lines.lines[0].ends_with(" WARN orvena_engine::test: Device lost: " + shown + " device=" + shown))
      << lines.lines[0];
}

// Six records into four slots: two are dropped; the warning that counts them
// comes where they went missing, before the next record that got through.
TEST(RealtimeLog, FullQueueDropsAndReportsHowManyWhereTheGapWas) {
  Queue queue(4);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(queue.push(L::Info, "record {}", i), i < 4) << i;
  EXPECT_EQ(queue.queue.drain(&queue.sink), 4u);
  ASSERT_TRUE(queue.push(L::Info, "record {}", 6));
  EXPECT_TRUE(queue.push(L::Info, "record {}", 7));
  const auto entries = queue.drain();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.message);
  const std::string gap = "Log records from real-time threads dropped: queue full";
  EXPECT_EQ(messages, (std::vector<std::string>{"record 0", "record 1", "record 2", "record 3", gap, "record 6",
                                                "record 7"}));
  EXPECT_EQ(entries[4].level, L::Warn);
  EXPECT_EQ(entries[4].target, kRtLogTarget);
  EXPECT_EQ(entries[4].field("count"), "2");

  // A gap with no record after it is reported by the next drain.
  for (int i = 0; i < 5; ++i) queue.push(L::Info, "again {}", i);
  queue.queue.drain(&queue.sink);
  EXPECT_EQ(queue.sink.entries().back().message, gap);
  EXPECT_EQ(queue.sink.entries().back().field("count"), "1");
}

// Producers on four threads while the consumer drains: every record comes out
// once, each thread's in the order it wrote them, and the drop count makes up
// the rest.
TEST(RealtimeLog, ManyProducersOneConsumerLoseNothingUncounted) {
  constexpr int kThreads = 4, kEach = 5000;
  Queue queue(64);
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.push(L::Info, "{}", rt_field("thread", t), rt_field("i", i));
      finished.fetch_add(1);
    });
  }
  while (finished.load() < kThreads) queue.queue.drain(&queue.sink);
  for (auto& p : producers) p.join();
  queue.queue.drain(&queue.sink);

  std::vector<int> last(kThreads, -1);
  long received = 0, dropped = 0;
  for (const auto& e : queue.sink.entries()) {
    if (e.target == kRtLogTarget) {
      dropped += std::stol(e.field("count"));
      continue;
    }
    const int t = std::stoi(e.field("thread"));
    const int i = std::stoi(e.field("i"));
    ASSERT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    ++received;
  }
  EXPECT_EQ(received + dropped, long{kThreads} * kEach);
  EXPECT_GT(received, 0);
}

// The real-time side allocates nothing and waits on no lock, with the record
// enabled; the test sees the record once it reads its capture.
TEST(RealtimeLog, RealtimeWriteAllocatesAndLocksNothing) {
  ScopedCapture capture("debug");
  const std::string error = "a message longer than the small-string buffer";
  const auto allocations = orvena::testing::realtime_allocation_count();
  const auto locks = orvena::testing::realtime_lock_count();
  {
    RealtimeScope rt;
    ORVENA_RT_WARN("orvena_engine::denoise::deepfilter", "DeepFilter error: {}", error);
    ORVENA_RT_DEBUG("orvena_deepfilter", "Setting attenuation limit to {} dB", rt_fixed(12.0f, 1));
    ORVENA_RT_TRACE("orvena_deepfilter", "filtered out");
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations);
  EXPECT_EQ(orvena::testing::realtime_lock_count(), locks);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "DeepFilter error: " + error);
  EXPECT_EQ(entries[0].level, L::Warn);
  EXPECT_EQ(entries[1].message, "Setting attenuation limit to 12.0 dB");
  EXPECT_EQ(entries[1].level, L::Debug);
}

// The lock counter itself: a blocking lock inside a real-time scope counts,
// a try-lock and a lock outside do not.
TEST(RealtimeLog, LockCounterSeesBlockingLocksOnly) {
  if (!orvena::testing::realtime_locks_counted()) {
    GTEST_SKIP() << "ThreadSanitizer wraps the lock calls itself; the plain build counts them";
  }
  std::mutex mutex;
  const auto before = orvena::testing::realtime_lock_count();
  { std::lock_guard outside(mutex); }
  {
    RealtimeScope rt;
    if (mutex.try_lock()) mutex.unlock();
  }
  EXPECT_EQ(orvena::testing::realtime_lock_count(), before);
  {
    RealtimeScope rt;
    std::lock_guard inside(mutex);
  }
  EXPECT_EQ(orvena::testing::realtime_lock_count(), before + 1);
}

}  // namespace
}  // namespace orvena::log
