/*
 * Fills the table of sd-bus function pointers from libsystemd.so.0. LoadApi() runs load() on its
 * first call and keeps the outcome, failure included, so a failed load is not retried. load() has
 * bindAll() pass each entry with its symbol name to a lambda that looks it up, and hands out the
 * table only when every lookup succeeded.
 */
#include "shared/dbus/sdbus_api.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace dbus {

namespace {

// Every entry of Api, with its symbol, stated once.
template <class Bind>
void bindAll(Api& api, Bind&& bind) {
  // An Api entry with no line here stays null, and load() does not report it as missing.
  bind(api.open_user, "sd_bus_open_user");
  bind(api.open_system, "sd_bus_open_system");
  bind(api.get_fd, "sd_bus_get_fd");
  bind(api.get_events, "sd_bus_get_events");
  bind(api.process, "sd_bus_process");
  bind(api.is_ready, "sd_bus_is_ready");
  bind(api.get_unique_name, "sd_bus_get_unique_name");
  bind(api.flush_close_unref, "sd_bus_flush_close_unref");
  bind(api.call, "sd_bus_call");
  bind(api.call_async, "sd_bus_call_async");
  bind(api.send, "sd_bus_send");
  bind(api.add_match_async, "sd_bus_add_match_async");
  bind(api.add_object, "sd_bus_add_object");
  bind(api.slot_unref, "sd_bus_slot_unref");
  bind(api.new_method_call, "sd_bus_message_new_method_call");
  bind(api.append, "sd_bus_message_append");
  bind(api.set_auto_start, "sd_bus_message_set_auto_start");
  bind(api.set_expect_reply, "sd_bus_message_set_expect_reply");
  bind(api.reply_method_return, "sd_bus_reply_method_return");
  bind(api.message_ref, "sd_bus_message_ref");
  bind(api.message_unref, "sd_bus_message_unref");
  bind(api.get_error, "sd_bus_message_get_error");
  bind(api.read_basic, "sd_bus_message_read_basic");
  bind(api.enter_container, "sd_bus_message_enter_container");
  bind(api.exit_container, "sd_bus_message_exit_container");
  bind(api.skip, "sd_bus_message_skip");
  bind(api.peek_type, "sd_bus_message_peek_type");
  bind(api.get_path, "sd_bus_message_get_path");
  bind(api.get_sender, "sd_bus_message_get_sender");
  bind(api.get_member, "sd_bus_message_get_member");
  bind(api.get_interface, "sd_bus_message_get_interface");
  bind(api.error_free, "sd_bus_error_free");
}

base::Result<const Api*> load() {
  static Api api;
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return {nullptr, base::Error::Make(std::string("cannot load libsystemd.so.0: ") + dlerror())};
  std::string missing;
  bindAll(api, [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    // The lookups go on after a miss, but the error names only the first.
    if (fn == nullptr && missing.empty()) missing = name;
  });
  if (!missing.empty()) {
    // Entries already bound may dangle after this; the null table returned keeps callers from
    // reaching them.
    dlclose(lib);
    return {nullptr, base::Error::Make("libsystemd.so.0 lacks " + missing)};
  }
  return {&api, {}};
}

}  // namespace

base::Result<const Api*> LoadApi() {
  static const base::Result<const Api*> loaded = load();
  return loaded;
}

// Flips the sign for OSErrorText: -2 goes in as 2, ENOENT.
std::string ErrnoText(int negativeErrno) { return base::OSErrorText(-negativeErrno); }

}  // namespace dbus
