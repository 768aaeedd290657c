// A program started for a test: with exactly the environment given, its
// output and errors appended to a log file, and no input.
//
//   pid_t pid = -1;
//   if (spawn_logged("pulseaudio", {"-n"}, {"HOME=/tmp/x"}, "/tmp/x/pulseaudio.log", pid) != 0) ...
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvena::testing {

// 0, or the error posix_spawnp gave. A program without a '/' is looked up
// on the PATH of the calling process.
inline int spawn_logged(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                        const std::string& log, pid_t& pid) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

}  // namespace orvena::testing
