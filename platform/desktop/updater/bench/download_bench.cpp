// Benchmark of an update's download, run by hand (never by the tests):
//
//   build/bench/updater_download_bench [package MiB, default 1024]
//
// A child process serves a signed package of that size over loopback HTTPS
// (its memory is its own). This process then
// 1. installs it as the updater does (streamed to a file beside the program,
//    the signature checked from that file), and
// 2. fetches it once more into memory, as a body held whole,
// and prints the time and this process's peak resident memory after each:
// the first stays near the starting figure whatever the package's size, the
// second grows by the package's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/updater/testing/test_signing_key.h"
#include "platform/desktop/updater/updater.h"
#include "platform/http/testing/test_https_server.h"

namespace {

using namespace orvena;
using Clock = std::chrono::steady_clock;

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

struct Served {
  int port = 0;
  std::string ca_file;
  std::string public_key;
  std::string signature;
};

// The child: serves the package until the parent closes `done`.
[[noreturn]] void serve(std::size_t bytes, int report, int done) {
  const auto key = desktop::updater::testing::TestSigningKey::generate();
  std::string package(bytes, '\0');
  for (std::size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i / 4096);
  auto server = http::testing::TestHttpsServer::start();
  if (!server) std::_Exit(1);
  const std::string signature = key.sign_release(package, "0.3.5");
  (*server)->on("/package", http::testing::ScriptedReply{.status = 200, .body = std::move(package)});
  const std::string lines = std::to_string((*server)->port()) + "\n" + (*server)->ca_file().string() + "\n" +
                            key.public_key_setting() + "\n" + signature + "\n";
  if (::write(report, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::_Exit(1);
  ::close(report);
  char ignored;
  while (::read(done, &ignored, 1) > 0) {
  }
  server->reset();
  std::_Exit(0);
}

Served read_served(int report) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  Served served;
  std::size_t at = 0;
  auto line = [&] {
    const std::size_t end = text.find('\n', at);
    std::string value = text.substr(at, end - at);
    at = end + 1;
    return value;
  };
  served.port = std::atoi(line().c_str());
  served.ca_file = line();
  served.public_key = line();
  served.signature = line();
  return served;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int report[2], done[2];
  if (::pipe(report) != 0 || ::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(done[1]);
    serve(mib << 20, report[1], done[0]);
  }
  ::close(report[1]);
  ::close(done[0]);
  const Served served = read_served(report[0]);
  if (served.port == 0) return 1;
  const std::string url = "https://127.0.0.1:" + std::to_string(served.port) + "/package";

  char folder[] = "/tmp/orvena_download_bench_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path program = std::filesystem::path(folder) / "orvena";
  std::ofstream(program) << "old program";
  desktop::updater::UpdaterSettings settings{.endpoints = {"https://127.0.0.1:1/unused"},
                                             .public_key = served.public_key,
                                             .current_version = "0.3.4",
                                             .program = program,
                                             .http = {.ca_file = served.ca_file}};
  settings.download_limits.max_body_bytes = (mib + 1) << 20;
  auto updater = desktop::updater::Updater::create(settings);
  if (!updater) return 1;
  std::printf("package: %zu MiB; peak RSS at start: %ld MiB\n", mib, peak_rss_mib());

  auto start = Clock::now();
  const Status installed = updater->download_and_install({.version = "0.3.5", .url = url, .signature = served.signature});
  std::printf("install, streamed to a file: %s in %.1f s; peak RSS %ld MiB; program now %ju MiB\n",
              installed ? "installed" : installed.error().chain().c_str(),
              std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_mib(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(program) >> 20));

  start = Clock::now();
  const http::Outcome held = http::send({.url = url}, settings.download_limits, settings.http);
  std::printf("the same body held in memory: %s in %.1f s; peak RSS %ld MiB\n",
              std::holds_alternative<http::Response>(held) ? "read" : "failed",
              std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_mib());

  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(folder);
  return installed ? 0 : 1;
}
