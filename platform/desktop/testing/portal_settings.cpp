/*
 * Serves a single portal setting, the appearance colour scheme, over a BusService. The constructor
 * registers two handlers that call back into the object: method calls go to answer(), and reads of
 * the version property are settled in place. answer() and set_color_scheme() share the atomic
 * colour value, so one thread may change it while another replies. A change is stored first and
 * signalled afterwards.
 */
#include "platform/desktop/testing/portal_settings.h"

#include <string>

namespace orvena::desktop::testing {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// Read is declared either way, so a portal with ReadOne still answers callers that use the older
// method.
std::string introspection(bool has_read_one) {
  return std::string(R"(<node><interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>)") +
         (has_read_one ? R"(<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>)"
                       : "") +
         R"(<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface></node>)";
}

}  // namespace

PortalSettings::PortalSettings(Options options)
    : has_read_one_(options.has_read_one), color_scheme_(options.color_scheme) {
  // The handlers use the other fields through this, so the service is created once those are
  // initialised. It is also the last field declared and therefore the first destroyed, while the
  // fields its handlers read still exist.
  service_ = std::make_unique<BusService>(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", introspection(has_read_one_),
      BusService::Handlers{
          .method = [this](const BusCall& call) { answer(call); },
          .property = [this](const std::string& name) -> GVariant* {
            // The version goes with the methods on offer: 2 with ReadOne, 1 with Read alone. A
            // null answer stands for a property this portal does not have.
            return name == "version" ? g_variant_new_uint32(has_read_one_ ? 2 : 1) : nullptr;
          },
      });
}

void PortalSettings::answer(const BusCall& call) {
  GVariant* value = g_variant_new_uint32(color_scheme_.load());
  const char* space = nullptr;
  const char* key = nullptr;
  // The & forms borrow the strings from call.parameters, so nothing is freed here and both
  // pointers last only as long as the parameters do.
  g_variant_get(call.parameters, "(&s&s)", &space, &key);
  if (std::string(space) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
    // Nothing has taken the new value on this path, so its reference is still floating. Sinking it
    // makes it this method's own, and the unref then frees it.
    g_variant_unref(g_variant_ref_sink(value));
    g_dbus_method_invocation_return_dbus_error(call.invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Counted before the reply goes out, so a client that has its answer is already included in
  // reads(). Refused keys returned above and are not counted.
  ++reads_;
  // Read answers a variant holding the variant that ReadOne answers.
  if (call.method == "Read") value = g_variant_new_variant(value);
  // The "(v)" format adds one variant layer itself. With scheme 1, ReadOne gives (<uint32 1>) and
  // Read gives (<<uint32 1>>).
  g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(v)", value));
}

void PortalSettings::set_color_scheme(std::uint32_t value) {
  // Stored before the signal, so a listener that reads the setting again on SettingChanged gets
  // the new value. Setting the same value again is signalled too.
  color_scheme_.store(value);
  service_->emit(kInterface, "SettingChanged",
                 g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)));
}

}  // namespace orvena::desktop::testing
