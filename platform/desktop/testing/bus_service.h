// Stand-ins for desktop services on the test's own session bus (the one
// dbus-run-session starts): a D-Bus object under a well-known name, served
// by a thread of its own with its own connection and main context, as
// another process of the desktop would serve it. So the application may
// call it synchronously from the GTK thread without a deadlock, and the
// test calls the application's objects with `call_and_wait`, which keeps
// the GTK main loop turning until the answer is there.
//
//   BusService service("org.example.Name", "/org/example", kIntrospectionXml,
//                      {.method = [](const BusCall& call) { g_dbus_method_invocation_return_value(...); }});
//   ASSERT_TRUE(service.owned());
//   service.emit("org.example.Interface", "Changed", g_variant_new("(s)", "x"));
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/testing/main_loop.h"

namespace orvena::desktop::testing {

struct BusCall {
  std::string sender;
  std::string method;
  GVariant* parameters;
  GDBusMethodInvocation* invocation;  // answer it exactly once
};

class BusService {
 public:
  struct Handlers {
    // On the service's thread.
    std::function<void(const BusCall& call)> method;
    // A new (floating) value, or null for an unknown property.
    std::function<GVariant*(const std::string& property)> property;
  };

  // Serves the first interface of `xml` at `path` and owns `name`; returns
  // once the name is owned or could not be.
  BusService(std::string name, std::string path, std::string xml, Handlers handlers);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool owned() const;
  // A signal from the service's object to everyone; takes `parameters`.
  void emit(const char* interface, const char* signal, GVariant* parameters);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Calls a method on the session bus from the GTK thread, iterating the
// default main context until the reply comes (bounded generously). The
// reply, or null with `error` set to the failure's text.
GVariant* call_and_wait(const char* destination, const char* path, const char* interface, const char* method,
                        GVariant* parameters, const GVariantType* reply_type, std::string* error = nullptr);

}  // namespace orvena::desktop::testing
