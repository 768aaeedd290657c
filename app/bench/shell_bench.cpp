// Benchmark of the desktop shell, run by hand under a display and a session
// bus (never by the tests):
//
//   xvfb-run -a dbus-run-session -- env WEBKIT_DISABLE_COMPOSITING_MODE=1
//       WEBKIT_DISABLE_DMABUF_RENDERER=1 build/bench/shell_bench
//   (one command line)
//
// 1. In this process, the program's own start-up (audio devices, engine,
//    context on its 8 MiB thread, application, setup hook, the real page):
//    time from the start of main() to the window shown and to the page's
//    first command answered.
// 2. Bridge round trip of a trivial command ("started_minimized") from the
//    page: median and 99th percentile over many calls.
// 3. With the engine running on the simulated devices: the process's CPU
//    without and with the page reading the engine's metrics every 100 ms.
// 4. The real program as a child: idle CPU and resident memory (its own and
//    its web processes') with the window hidden, then shown.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/audio_devices.h"
#include "app/commands/command_table.h"
#include "app/commands/desktop_shell.h"
#include "app/commands/engine_wrapper.h"
#include "app/commands/recording_state.h"
#include "app/lifecycle.h"
#include "app/page_assets.h"
#include "app/setup.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/desktop/application.h"
#include "platform/desktop/detail/web_window.h"

namespace {

using namespace orvena;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Set before the body of main() runs; every start-up figure is counted from this moment.
const Clock::time_point g_start = Clock::now();

// How long the process ran before main(): its start time (clock ticks after
// boot, /proc/self/stat) against the boot clock now.
double ms_before_main() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last closing one.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 19; ++i) fields >> skip;  // state … itrealvalue
  double start_ticks = 0;
  fields >> start_ticks;
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double now_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
  // Ticks to milliseconds: at 100 ticks a second, 12,345 ticks are 123,450 ms after boot.
  const double elapsed_since_start = now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return elapsed_since_start - std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
}

double ms_since_start(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - g_start).count(); }

// User and system time of all threads of this process together; child processes are not in it.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The root comes first and parents stand before their children. shell_cpu_seconds() relies on this
// to leave out its own process, measure_idle() to tell the program from its web processes.
std::vector<int> process_tree(int root);
double cpu_ticks(int pid);

// CPU seconds: the whole process, the calling (GTK) thread, and the web
// processes the application started.
struct ShellCpu {
  double process = 0, gtk_thread = 0, web = 0;
};

// Has to be called on the GTK thread, because RUSAGE_THREAD reports on whichever thread asks. The
// counters only grow, so a caller takes the difference of two readings.
ShellCpu shell_cpu_seconds() {
  rusage thread{};
  getrusage(RUSAGE_THREAD, &thread);
  ShellCpu cpu;
  cpu.process = process_cpu_seconds();
  cpu.gtk_thread = thread.ru_utime.tv_sec + thread.ru_stime.tv_sec + (thread.ru_utime.tv_usec + thread.ru_stime.tv_usec) / 1e6;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto tree = process_tree(getpid());
  // Entry 0 is this process, already counted above.
  for (std::size_t i = 1; i < tree.size(); ++i) cpu.web += cpu_ticks(tree[i]) / hz;
  return cpu;
}

// Runs the main loop by hand until the condition holds. Each iteration blocks until some source is
// ready, so the condition is looked at again only after an event: whatever makes it true has to
// come through this loop or wake it.
void spin_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void spin_for(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  bool woke = false;
  // Without this timer a loop with nothing to do would sleep past the end of the period.
  const guint timer = g_timeout_add(static_cast<guint>(duration.count()), +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &woke);
  (void)timer;
  spin_until([&] { return woke || Clock::now() >= end; });
}

// Runs a script body in the page and waits for its result by spinning the main loop, so it needs
// the GTK thread. The body sits inside an async function and may use both await and return; its
// result travels as JSON text, so "return true;" comes back as Json(true). A script that throws
// gives an object with an "error" member instead.
Json run_in_page(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    Json value;
  } outcome;
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          out->value = Json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          out->value = Json{{"error", error->message}};
          g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  // The callback writes into outcome on this stack frame, so the function must not return before
  // it has run.
  spin_until([&] { return outcome.done; });
  return outcome.value;
}

struct Percentiles {
  double median = 0, p99 = 0, mean = 0;
};

// Takes a copy because it sorts. The samples must not be empty. With 5,000 of them the median is
// the entry at index 2,500 and the 99th percentile the one at 4,950.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Percentiles p;
  p.median = samples[samples.size() / 2];
  p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  for (double s : samples) p.mean += s;
  p.mean /= static_cast<double>(samples.size());
  return p;
}

void in_process(const fs::path& root) {
  // The three directories are redirected before anything else starts, because GLib looks them up
  // once and keeps the answer. The run thus works in the temporary directory and leaves the user's
  // own settings alone.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  (void)log::install(std::make_shared<log::StdoutSink>(false), log::Filter::from_env_value("warn"));
  if (!app::install_audio_devices()) std::exit(1);
  auto engine = std::make_shared<app::EngineWrapper>(engine::EngineSettings{});

  std::optional<Clock::time_point> shown, first_answer, ready;
  std::vector<Clock::time_point> arrivals;
  bool timing = false;
  static const app::Dispatcher dispatcher(app::command_table(app::release_command_services()));

  app::SetupHooks hooks;
  desktop::ApplicationBuilder builder;
  builder.manage(std::string(app::kEngineState), engine)
      .manage(std::string(app::kRecordingState), std::make_shared<app::RecordingState>())
      .manage(std::string(app::kCancelState), std::make_shared<app::CancelState>())
      .setup([&](const std::shared_ptr<desktop::AppHandle>& app) {
        auto window = std::dynamic_pointer_cast<desktop::detail::WebWindow>(app->window("main"));
        // Connected ahead of setup_app(), so that a window shown during set-up is not missed.
        g_signal_connect(window->gtk_window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                           auto* at = static_cast<std::optional<Clock::time_point>*>(data);
                           // Only the first mapping counts as the window shown; a later hide and
                           // show leaves the time as it is.
                           if (!*at) *at = Clock::now();
                           return FALSE;
                         }),
                         &shown);
        return app::setup_app(app, hooks);
      })
      .invoke_handler([&](const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call) {
        // Taken before the command is dispatched, so the gap between two arrivals also holds the
        // handler's own work.
        if (timing) arrivals.push_back(Clock::now());
        // The reply is wrapped to note when the first one leaves, whichever command it answers and
        // whether it succeeded; the text then goes on unchanged.
        const desktop::Call timed{call.command, call.args, desktop::Reply([&, reply = call.reply](bool ok, std::string text) {
                                    if (!first_answer) first_answer = Clock::now();
                                    if (ok) {
                                      reply.ok(std::move(text));
                                    } else {
                                      reply.error(std::move(text));
                                    }
                                  })};
        return dispatcher.handle(app, timed);
      });
  auto context = app::build_app_context(app::page_assets());
  auto built = builder.build(std::move(*context));
  if (!built) {
    std::fprintf(stderr, "cannot build: %s\n", built.error().chain().c_str());
    std::exit(1);
  }
  std::shared_ptr<desktop::Application> application = *built;
  application->run({"shell_bench"}, [&](desktop::AppHandle& handle, desktop::RunEvent event) {
    // All measuring happens inside this one event. The main loop is kept going by the nested spins
    // below, without which neither the page nor the window would make progress.
    if (event != desktop::RunEvent::Ready) return;
    ready = Clock::now();
    auto window = std::dynamic_pointer_cast<desktop::detail::WebWindow>(handle.window("main"));
    // Both times are dereferenced in the print below, so both must be set first.
    spin_until([&] { return shown && first_answer; });
    std::printf("start-up (from main):  ready %.1f ms, window shown %.1f ms, first command answered %.1f ms\n"
                "  (the process ran about %.0f ms before main; /proc gives its start to 10 ms)\n",
                ms_since_start(*ready), ms_since_start(*shown), ms_since_start(*first_answer), ms_before_main());

    WebKitWebView* view = window->web_view();
    // The page's clock is coarsened to the millisecond, so the calls are
    // timed here: the page sends each call as soon as the previous one
    // resolved, and the time between two arrivals is one whole round trip
    // (reply to the page, promise resolved, next call back to the handler).
    arrivals.reserve(5001);
    // On only around the loop of calls, which keeps the page's start-up commands out of the
    // arrivals.
    timing = true;
    const Json done = run_in_page(view, R"(
      for (let i = 0; i < 5001; ++i) await window.__ORVENA__.invoke('started_minimized');
      return true;)");
    timing = false;
    std::vector<double> trips;
    // Each trip needs two arrivals, so 5,001 calls give 5,000 trips.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      trips.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
    // A script that failed returned an error object rather than true, and then no figures are
    // printed. The lower limit also keeps percentiles() from getting an empty list.
    if (done == Json(true) && trips.size() > 100) {
      const Percentiles p = percentiles(trips);
      std::printf("bridge round trip of \"started_minimized\" (%zu calls): median %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                  trips.size(), p.median, p.p99, p.mean);
    }

    {
      // Held for this block only: the main loop spins afterwards, and a command handler that takes
      // the same mutex would have to wait for it.
      std::lock_guard lock(engine->mutex);
      if (Status started = engine->engine.start(); !started) {
        std::printf("engine start failed: %s\n", started.error().chain().c_str());
        return;
      }
    }
    // Keeps the work of starting the engine out of the first measurement.
    spin_for(std::chrono::seconds(2));
    constexpr auto kWindow = std::chrono::seconds(10);
    // The factor 10 turns seconds of CPU into percent of one core and fits a window of 10 s only:
    // 0.25 s used in 10 s is 2.5 %. Whoever changes kWindow must change the factor too.
    const auto measure = [&] {
      const ShellCpu before = shell_cpu_seconds();
      spin_for(kWindow);
      const ShellCpu after = shell_cpu_seconds();
      return ShellCpu{(after.process - before.process) * 10.0, (after.gtk_thread - before.gtk_thread) * 10.0,
                      (after.web - before.web) * 10.0};
    };
    const ShellCpu idle = measure();
    // The timer's handle is kept on the page's window object, because a later script has to clear
    // it. The script returns at once and the polling goes on behind it.
    run_in_page(view, "window.__poll = setInterval(() => window.__ORVENA__.invoke('get_metrics'), 100); return null;");
    const ShellCpu polling = measure();
    // Stops the polling, then makes one last call whose answer is printed beside the CPU figures.
    const Json last = run_in_page(view, "clearInterval(window.__poll); return await window.__ORVENA__.invoke('get_metrics');");
    std::printf("engine running, %% of a core over 10 s: without polling: process %.2f, GTK thread %.3f, web processes %.3f;\n"
                "  with \"get_metrics\" every 100 ms: process %.2f, GTK thread %.3f, web processes %.3f\n"
                "  added by the shell (GTK thread + web processes): %.3f %%\n  last metrics: %s\n",
                idle.process, idle.gtk_thread, idle.web, polling.process, polling.gtk_thread, polling.web,
                (polling.gtk_thread + polling.web) - (idle.gtk_thread + idle.web), last.dump().c_str());
    {
      std::lock_guard lock(engine->mutex);
      engine->engine.stop();
    }
    handle.exit(0);
  });
}

// --- the real program as a child -------------------------------------------

std::vector<int> process_tree(int root) {
  std::vector<int> pids{root};
  // The list grows while it is walked, which is how grandchildren are reached; an index stays
  // valid when push_back moves the storage, an iterator would not. A process that has gone simply
  // adds no children.
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::ifstream children("/proc/" + std::to_string(pids[i]) + "/task/" + std::to_string(pids[i]) + "/children");
    for (int child; children >> child;) pids.push_back(child);
  }
  return pids;
}

// User plus system time in clock ticks; divide by _SC_CLK_TCK for seconds.
double cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  // The file of a process that has ended cannot be read, so the text is empty and the process
  // counts as 0.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number is padded with blanks and followed by its unit: from "VmRSS:   5120 kB" stol
    // skips the blanks, stops at the unit and returns 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Proportional set size: shared libraries counted once across the processes.
long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    // The colon belongs to the match: other lines of this file begin with "Pss_" and hold only
    // parts of the sum.
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

std::string name_of(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Measures the CPU used over 20 s and the memory held at the end of it. The process list is taken
// once, so that before[i] and tree[i] belong together; processes started during the window are not
// counted.
void measure_idle(int pid, const char* phase) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  constexpr int kSeconds = 20;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let it settle
  const auto tree = process_tree(pid);
  std::vector<double> before;
  for (int p : tree) before.push_back(cpu_ticks(p));
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  double own = 0, all = 0;
  long rss_own = 0, rss_all = 0, pss_all = 0;
  std::string names;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    // At 100 ticks a second, 40 ticks in 20 s are 0.4 s of CPU, or 2 % of a core.
    const double pct = (cpu_ticks(tree[i]) - before[i]) / hz / kSeconds * 100.0;
    all += pct;
    // Pages shared between processes are counted again for each of them in this sum, so it comes
    // out above the PSS total.
    rss_all += rss_kib(tree[i]);
    pss_all += pss_kib(tree[i]);
    if (i == 0) {
      own = pct;
      rss_own = rss_kib(tree[i]);
    }
    names += " " + name_of(tree[i]);
  }
  // Each name was added with a blank before it; the + 1 drops the first. The root is always in the
  // list, so the string is never empty here.
  std::printf("idle, window %s (%d s): CPU %.2f %% of a core (program), %.2f %% (with its web processes); "
              "RSS %.1f MiB (program), %.1f MiB summed over all, PSS %.1f MiB over all (%s)\n",
              phase, kSeconds, own, all, rss_own / 1024.0, rss_all / 1024.0, pss_all / 1024.0, names.c_str() + 1);
}

void child_program(const fs::path& root) {
  // in_process() has put its own directories into this process's environment, which the child
  // would inherit. Fresh ones let the child start without the state left by the first half.
  const std::string env = "XDG_CONFIG_HOME=" + (root / "c2").string() + " XDG_DATA_HOME=" + (root / "d2").string() +
                          " XDG_CACHE_HOME=" + (root / "k2").string() + " ORVENA_LOG=warn";
  // The shell puts the program in the background and prints its process id. env replaces itself
  // with the program, so that id is the program's own. The redirection also keeps the program from
  // holding the pipe open. ORVENA_PROGRAM must be a string literal, as it is joined to its
  // neighbours here.
  const std::string command = "env " + env + " " ORVENA_PROGRAM " --minimized >/dev/null 2>&1 & echo $!";
  FILE* shell = popen(command.c_str(), "r");
  int pid = 0;
  if (std::fscanf(shell, "%d", &pid) != 1) return;
  pclose(shell);
  // Only the exit status matters, not the property's value: the call succeeds once the program
  // answers on the session bus.
  const std::string ready =
      "gdbus call --session --dest com.orvena.desktop --object-path /com/orvena/desktop "
      "--method org.freedesktop.DBus.Properties.Get org.gtk.Application Busy >/dev/null 2>&1";
  // Up to 600 tries with 100 ms between them, so at least a minute; after that the measurement
  // goes ahead regardless.
  for (int i = 0; i < 600 && std::system(ready.c_str()) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  measure_idle(pid, "hidden");
  (void)std::system("gdbus call --session --dest com.orvena.desktop --object-path /com/orvena/desktop "
                    "--method org.freedesktop.Application.Activate '{}' >/dev/null 2>&1");
  measure_idle(pid, "shown");
  // The program was started by the shell and is not a child of this process, so it is signalled
  // but cannot be waited for.
  kill(pid, SIGTERM);
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/orvena_shell_bench_XXXXXX";
  const fs::path root = mkdtemp(pattern);
  // Comes first because its start-up times count from g_start: anything run before it would be
  // added to them.
  in_process(root);
  child_program(root);
  fs::remove_all(root);
  // _exit does not flush stdio, so figures still in the buffer, as when the output goes to a file,
  // would be lost without this.
  std::fflush(stdout);
  _exit(0);  // the engine's devices and web processes need no orderly goodbye here
}
