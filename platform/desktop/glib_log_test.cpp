/*
 * Sends four GLib records through the installed writer and checks that two reach the captured log,
 * in order, with level, target and formatted text.
 */
#include "platform/desktop/glib_log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "common/log.h"

namespace orvena::desktop {
namespace {

TEST(GlibLog, LibraryRecordsJoinTheProgramsLog) {
  route_glib_log();
  // Gtk needs warn, other targets info: Gtk's MESSAGE maps to Info and is dropped, as is
  // GLib-GIO's DEBUG, while its CRITICAL arrives as Error.
  const log::ScopedCapture logs("info,Gtk=warn");
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "theme %s not found", "Adwaita-x");
  g_log_structured("Gtk", G_LOG_LEVEL_MESSAGE, "MESSAGE", "filtered out");
  g_log_structured("GLib-GIO", G_LOG_LEVEL_CRITICAL, "MESSAGE", "assertion failed");
  g_log_structured("GLib-GIO", G_LOG_LEVEL_DEBUG, "MESSAGE", "below the filter");
  const auto entries = logs.sink().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].target, "Gtk");
  EXPECT_EQ(entries[0].message, "theme Adwaita-x not found");
  EXPECT_EQ(entries[1].level, log::Level::Error);
  EXPECT_EQ(entries[1].target, "GLib-GIO");
  EXPECT_EQ(entries[1].message, "assertion failed");
}

}  // namespace
}  // namespace orvena::desktop
