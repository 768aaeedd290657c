/*
 * Turns structured GLib records into entries of the program's log: the installed writer scans a
 * record's fields for domain and text, maps its flags to a level, then lets the log's filter
 * decide.
 */
#include "platform/desktop/glib_log.h"

#include <glib.h>

#include <string>

#include "common/log.h"

namespace orvena::desktop {
namespace {

// The flags are a bit mask that can carry extra bits such as G_LOG_FLAG_FATAL, so bits are tested,
// severest first: CRITICAL with FATAL still gives Error.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields carry no text
    const char* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value != nullptr) domain = value;
    if (key == "MESSAGE" && value != nullptr) message = value;
  }
  const log::Level level = level_of(flags);
  if (log::enabled(level, domain)) log::write(level, domain, message);
  // Also returned when the filter dropped the record.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace orvena::desktop
