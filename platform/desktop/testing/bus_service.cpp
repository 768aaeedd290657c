/*
 * Runs a D-Bus object on its own thread and, separately, makes bus calls from the test's thread.
 * The constructor fills the state, starts the thread and blocks until the outcome of claiming the
 * name is settled; the thread then turns its loop, passing calls and property reads to the
 * handlers, until the destructor queues a quit and joins it. The name's outcome crosses threads
 * under the state's mutex. The calling helper shares none of this: it uses the process's session
 * connection and spins the default context for its reply.
 */
#include "platform/desktop/testing/bus_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace orvena::desktop::testing {

struct BusService::State {
  std::string name;
  std::string path;
  std::string xml;
  Handlers handlers;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Set on the service thread before it settles and read by emit on another; the constructor's
  // wait on the mutex makes the pointer visible there.
  GDBusConnection* connection = nullptr;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;  // the name is owned, or it never will be
  bool owned = false;

  // May run more than once: a name that is acquired and later lost goes from owned to not owned,
  // while settled stays true.
  void settle(bool is_owned) {
    std::lock_guard lock(mutex);
    settled = true;
    owned = is_owned;
    changed.notify_all();
  }

  void serve() {
    // GDBus delivers an object's calls and the name callbacks to the context that is
    // thread-default when they are registered, so this push must come before both registrations.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A connection of its own, since g_bus_get_sync would hand out the one shared by the whole
      // process. The message bus flag makes GDBus say Hello, without which the bus gives it no
      // unique name.
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // Each step runs only if the one before it succeeded, so the error holds the first failure and
    // is never overwritten.
    GDBusNodeInfo* node = connection != nullptr ? g_dbus_node_info_new_for_xml(xml.c_str(), &error) : nullptr;
    guint object = 0;
    guint owner = 0;
    if (node != nullptr) {
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer self) {
            auto* state = static_cast<State*>(self);
            if (state->handlers.method) {
              state->handlers.method({sender != nullptr ? sender : "", method, parameters, invocation});
            } else {
              g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                         "no methods");
            }
          },
          +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
              gpointer self) -> GVariant* {
            auto* state = static_cast<State*>(self);
            GVariant* value = state->handlers.property ? state->handlers.property(property) : nullptr;
            // GDBus needs the error set whenever a getter returns null, as it becomes the reply to
            // the caller.
            if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
            return value;
          },
          nullptr,
          {}};
      object = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[0], &vtable, this,
                                                 nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    if (object != 0) {
      // Without queueing, a name that already has an owner is reported as lost at once, so the
      // constructor is released instead of waiting for that owner to leave.
      owner = g_bus_own_name_on_connection(
          connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          +[](GDBusConnection*, const char*, gpointer self) { static_cast<State*>(self)->settle(true); },
          +[](GDBusConnection*, const char*, gpointer self) { static_cast<State*>(self)->settle(false); }, this,
          nullptr);
    } else {
      if (error != nullptr) g_printerr("bus stand-in %s: %s\n", name.c_str(), error->message);
      settle(false);
    }
    g_clear_error(&error);
    // Runs after a failed setup too, so the destructor has one way to end the thread in either
    // case.
    g_main_loop_run(loop);
    if (owner != 0) g_bus_unown_name(owner);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (connection != nullptr) {
      // Closing could drop messages still waiting to be written, such as a last signal or reply,
      // so they are flushed first.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // What the bus still queued for this context goes with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

BusService::BusService(std::string name, std::string path, std::string xml, Handlers handlers)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->path = std::move(path);
  state_->xml = std::move(xml);
  state_->handlers = std::move(handlers);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // Started last, because the thread reads the fields above without taking the lock.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->settled; });
}

BusService::~BusService() {
  // The quit is queued on the service's context, not called directly. After a failed setup the
  // constructor can return before the loop runs, and a quit made before g_main_loop_run would be
  // lost; a queued one waits for the loop.
  g_main_context_invoke(
      state_->context, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The thread uses the loop and the context until it returns, so both are released after the
  // join.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool BusService::owned() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

// Needs an open connection, so check owned() before the first signal.
void BusService::emit(const char* interface, const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(state_->connection, nullptr, state_->path.c_str(), interface, signal, parameters,
                                nullptr);
}

GVariant* call_and_wait(const char* destination, const char* path, const char* interface, const char* method,
                        GVariant* parameters, const GVariantType* reply_type, std::string* error) {
  // Shared with the callback: a call that outlives the bound still lands
  // somewhere.
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // Sinking and then releasing frees a floating value, which the call would otherwise have
    // consumed.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    if (error != nullptr) *error = "no session bus";
    return nullptr;
  }
  // No auto start makes a missing service an error instead of having the bus launch one. The -1 is
  // GDBus's default timeout.
  g_dbus_connection_call(
      bus, destination, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared_ptr made for this call, so its share of the outcome
        // is dropped when the callback returns.
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* failure = nullptr;
        (*out)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (failure != nullptr) {
          (*out)->error = failure->message;
          g_error_free(failure);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->done; })) outcome->error = "no reply in time";
  g_object_unref(bus);
  if (error != nullptr) *error = outcome->error;
  // The reply's reference passes to the caller, who must unref it.
  return std::exchange(outcome->reply, nullptr);
}

}  // namespace orvena::desktop::testing
