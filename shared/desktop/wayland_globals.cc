/*
 * Collects the interface names a Wayland compositor announces, using libwayland-client through
 * function pointers looked up at run time. The reading connects, asks for the registry, waits one
 * round trip while a listener fills a set, then tears everything down in reverse. It can block for
 * as long as the compositor stays silent, so the bounded variant runs it on a detached thread and
 * waits on a future.
 */
#include "shared/desktop/wayland_globals.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "shared/base/format.h"

namespace desktop {
namespace {

// The few entry points of libwayland-client used here; the registry request and listener
// are what wayland-client-protocol.h's inline helpers expand to.
using connectFn = void* (*)(const char*);
using disconnectFn = void (*)(void*);
using roundtripFn = int (*)(void*);
using marshalConstructorFn = void* (*)(void*, std::uint32_t, const void*, ...);
using addListenerFn = int (*)(void*, void (**)(void), void*);
using proxyDestroyFn = void (*)(void*);

constexpr std::uint32_t kDisplayGetRegistry = 1;  // wl_display request 1 (0 is sync)

// The library treats a listener as an array of function pointers indexed by event number, so the
// members must stay in the protocol's order: global is 0, global_remove is 1.
struct registryListener {
  void (*global)(void* data, void* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  void (*globalRemove)(void* data, void* registry, std::uint32_t name);
};

// Copies the name into the set passed as data. An interface announced several times, such as
// wl_output with two monitors, appears once.
void onGlobal(void* data, void*, std::uint32_t, const char* interface, std::uint32_t) {
  static_cast<std::set<std::string>*>(data)->insert(interface);
}
// Does nothing but must exist: libwayland aborts when an event arrives for a null listener entry.
void onGlobalRemove(void*, void*, std::uint32_t) {}

}  // namespace

base::Result<std::set<std::string>> ListWaylandGlobals() {
  // libwayland-client would say this on our standard error itself; a socket named by a path
  // needs no runtime directory.
  const char* socketName = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // WAYLAND_DISPLAY=/tmp/w passes without a runtime directory; wayland-1, or no name at all, needs
  // one.
  if ((socketName == nullptr || socketName[0] != '/') && (runtime == nullptr || runtime[0] == '\0')) {
    return {{}, base::Error::Make("XDG_RUNTIME_DIR is not set: the compositor's socket cannot be found")};
  }
  void* lib = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return {{}, base::Errorf("libwayland-client is not installed: %s", ::dlerror())};
  auto sym = [lib](const char* name) { return ::dlsym(lib, name); };
  auto connect = reinterpret_cast<connectFn>(sym("wl_display_connect"));
  auto disconnect = reinterpret_cast<disconnectFn>(sym("wl_display_disconnect"));
  auto roundtrip = reinterpret_cast<roundtripFn>(sym("wl_display_roundtrip"));
  auto marshal = reinterpret_cast<marshalConstructorFn>(sym("wl_proxy_marshal_constructor"));
  auto addListener = reinterpret_cast<addListenerFn>(sym("wl_proxy_add_listener"));
  auto destroy = reinterpret_cast<proxyDestroyFn>(sym("wl_proxy_destroy"));
  const void* registryInterface = sym("wl_registry_interface");
  if (!connect || !disconnect || !roundtrip || !marshal || !addListener || !destroy || !registryInterface) {
    ::dlclose(lib);
    return {{}, base::Error::Make("libwayland-client lacks the registry functions")};
  }
  // A null name lets the library choose the socket from the environment.
  void* display = connect(nullptr);
  if (display == nullptr) {
    ::dlclose(lib);
    return {{}, base::Error::Make("cannot connect to the Wayland compositor")};
  }
  std::set<std::string> globals;
  static const registryListener listener = {onGlobal, onGlobalRemove};
  // The last nullptr holds the place of the new object's id, which the library fills in.
  void* registry = marshal(display, kDisplayGetRegistry, registryInterface, nullptr);
  base::Error err;
  if (registry == nullptr) {
    err = base::Error::Make("the compositor gave no registry");
  } else {
    // Attached before the round trip, which is what dispatches the events; globals must outlive
    // that dispatch.
    addListener(registry, reinterpret_cast<void (**)(void)>(const_cast<registryListener*>(&listener)), &globals);
    // Returns once the compositor has handled all earlier requests, so the globals it announced
    // for the registry have been delivered by then.
    if (roundtrip(display) < 0) err = base::Error::Make("the compositor closed the connection");
    // The proxy belongs to the connection and has to go before the disconnect.
    destroy(registry);
  }
  disconnect(display);
  ::dlclose(lib);
  // Names gathered before a failure are discarded, so a caller does not mistake a partial list for
  // a full one.
  if (err) return {{}, err};
  return {std::move(globals), {}};
}

base::Result<std::set<std::string>> ListWaylandGlobalsWithin(base::Duration limit) {
  // Not std::async: the destructor of its future would wait for the thread and defeat the limit.
  std::packaged_task<base::Result<std::set<std::string>>()> read(ListWaylandGlobals);
  std::future<base::Result<std::set<std::string>>> answer = read.get_future();
  // The task moves into the thread and shares the result's state with the future, so a late answer
  // still has somewhere to go after this function returns.
  std::thread(std::move(read)).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    return {{}, base::Errorf("the compositor did not answer within %v", base::FormatDuration(limit))};
  }
  return answer.get();
}

}  // namespace desktop
