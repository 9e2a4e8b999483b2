// The sd-bus functions (libsystemd) this program uses, looked up at run time with dlopen at
// their first use, so that an agent that never talks D-Bus never loads the library and runs
// where libsystemd is missing.
//
// LoadApi() may be called from any code on the event loop's thread; the table is filled once
// and never unloaded. Only the table's pointers call into sd-bus: nothing here links it.
#pragma once

#include <systemd/sd-bus.h>

#include "shared/base/error.h"

namespace dbus {

struct Api {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_is_ready) is_ready;
  decltype(&sd_bus_get_unique_name) get_unique_name;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_call_async) call_async;
  decltype(&sd_bus_send) send;
  decltype(&sd_bus_add_match_async) add_match_async;
  decltype(&sd_bus_add_object) add_object;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_message_new_method_call) new_method_call;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_message_set_auto_start) set_auto_start;
  decltype(&sd_bus_message_set_expect_reply) set_expect_reply;
  decltype(&sd_bus_reply_method_return) reply_method_return;
  decltype(&sd_bus_message_ref) message_ref;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_get_error) get_error;
  decltype(&sd_bus_message_read_basic) read_basic;
  decltype(&sd_bus_message_enter_container) enter_container;
  decltype(&sd_bus_message_exit_container) exit_container;
  decltype(&sd_bus_message_skip) skip;
  decltype(&sd_bus_message_peek_type) peek_type;
  decltype(&sd_bus_message_get_path) get_path;
  decltype(&sd_bus_message_get_sender) get_sender;
  decltype(&sd_bus_message_get_member) get_member;
  decltype(&sd_bus_message_get_interface) get_interface;
  decltype(&sd_bus_error_free) error_free;
};

// The table, or why libsystemd.so.0 cannot be used ("cannot load libsystemd.so.0: ...",
// "libsystemd.so.0 lacks NAME"). The same answer for the life of the process.
base::Result<const Api*> LoadApi();

// sd-bus returns failures as negative errno values: the text for one ("connection refused").
std::string ErrnoText(int negativeErrno);

}  // namespace dbus
