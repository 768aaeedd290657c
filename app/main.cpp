// The ORVENA program. The application shell (window, status item, commands)
// comes later; for now the program sets up logging as the shell will and
// reports what it runs.
#include <cstdio>
#include <cstdlib>

#include "common/log.h"

int main() {
  using namespace orvena;
  const bool colours = log::colours_from_env_value(std::getenv("NO_COLOR"));
  const log::Filter filter = log::Filter::from_env_value(std::getenv("ORVENA_LOG"));
  if (const Status installed = log::install(std::make_shared<log::StdoutSink>(colours), filter); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().chain().c_str());
    return 101;
  }
  ORVENA_INFO("orvena", "ORVENA v0.3.4 starting");
  return 0;
}
