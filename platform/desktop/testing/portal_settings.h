// A stand-in for the XDG desktop portal's Settings on the test's session
// bus: "org.freedesktop.appearance" "color-scheme" with the value the test
// sets (0 no preference, 1 dark, 2 light), read with ReadOne (or, as an
// older portal, only with Read, which wraps the value once more), and
// announced with SettingChanged when the test changes it.
//
//   PortalSettings portal({.color_scheme = 1});
//   ASSERT_TRUE(portal.owned());
//   portal.set_color_scheme(2);   // SettingChanged to every listener
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/desktop/testing/bus_service.h"

namespace orvena::desktop::testing {

class PortalSettings {
 public:
  struct Options {
    std::uint32_t color_scheme = 0;
    bool has_read_one = true;  // false: a portal before version 2
  };
  explicit PortalSettings(Options options);

  bool owned() const { return service_->owned(); }
  void set_color_scheme(std::uint32_t value);
  // Calls of Read and ReadOne answered so far.
  int reads() const { return reads_.load(); }

 private:
  void answer(const BusCall& call);

  const bool has_read_one_;
  std::atomic<std::uint32_t> color_scheme_;
  std::atomic<int> reads_{0};
  std::unique_ptr<BusService> service_;
};

}  // namespace orvena::desktop::testing
