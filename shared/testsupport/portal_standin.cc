/*
 * Runs a private dbus-daemon and, as a client on it, a Python service in the portal's place. The
 * bus has to be up first, as the service gets its address through the environment. What the
 * service sees comes back through files it writes, which are read afresh on every query; orders go
 * the other way as D-Bus calls sent with dbus-send.
 */
#include "shared/testsupport/portal_standin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Whether a connect to the socket at path succeeds. The daemon binds before it listens: a
// client that connects between the two is refused, so the file alone is not enough.
bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most 107 of the 108 bytes sun_path has on Linux; the zeroed struct supplies the
  // terminator. A longer path would be cut and name another socket.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SessionBus::SessionBus(const std::string& serviceDir) {
  // The socket's path is chosen here, so the address is known before the daemon runs and need not
  // be read from its output.
  address_ = "unix:path=" + dir_.Join("bus");
  // The session bus's rules without its service directories: nothing installed on the machine
  // (the real portal, for one) is started on this bus by activation, only what serviceDir holds.
  const std::string services = serviceDir.empty() ? "" : "\n  <servicedir>" + serviceDir + "</servicedir>";
  WriteFile(dir_.Join("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + address_ + R"(</listen>
  <auth>EXTERNAL</auth>)" + services + R"(
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  // With --nofork the daemon stays our direct child, so Pid() and the stop at the end reach the
  // daemon itself and not a parent that has already left.
  daemon_ = Process::Start({"/usr/bin/dbus-daemon", "--config-file=" + dir_.Join("bus.conf"), "--nofork", "--nopidfile"},
                           EnvironmentWith({}), dir_.Join("dbus.log"), dir_.path());
  if (!WaitUntil([&] { return accepts(dir_.Join("bus")); }, 10s)) {
    throw std::runtime_error("dbus-daemon did not come up: " + ReadFile(dir_.Join("dbus.log")));
  }
}

std::vector<std::string> SessionBus::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> set = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
  set.insert(set.end(), extra.begin(), extra.end());
  return EnvironmentWith(set);
}

// The bus is kept by reference for later control() calls and must outlive this object. dir_ is
// declared before record_, so the directory exists when the path is formed.
PortalStandIn::PortalStandIn(const SessionBus& bus, const Options& options) : bus_(bus), record_(dir_.Join("record")) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(FERRYPAD_SOURCE_DIR) + "/shared/testsupport/portal_standin.py",
                                   record_, "--version", std::to_string(options.version), "--answer", options.answer};
  if (!options.keyboard) argv.push_back("--no-keyboard");
  if (!options.keyFault.empty()) {
    argv.push_back("--key-fault");
    argv.push_back(options.keyFault);
  }
  process_ = Process::Start(argv, bus.Env(), dir_.Join("standin.log"));
  if (!WaitUntil([&] { return std::filesystem::exists(record_ + ".ready"); }, 10s)) {
    throw std::runtime_error("the portal stand-in did not come up: " + Log());
  }
}

namespace {
// Gives the finished, non-empty lines; a missing file gives none. The service may be in the middle
// of writing, so a tail without a newline is left out: "a\n\nkey 28 1\nke" yields "a" and "key 28
// 1".
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  const std::string text = ReadFile(path);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}
}  // namespace

std::vector<std::string> PortalStandIn::Record() const { return readLines(record_); }

std::vector<std::string> PortalStandIn::Sessions() const { return readLines(record_ + ".sessions"); }

std::vector<std::string> PortalStandIn::Keys() const {
  std::vector<std::string> keys;
  for (const std::string& line : Record()) {
    // Matches at the start of the line only and drops the four characters: "key 28 1" becomes "28
    // 1".
    if (line.rfind("key ", 0) == 0) keys.push_back(line.substr(4));
  }
  return keys;
}

bool PortalStandIn::WaitForRecord(const std::function<bool(const std::vector<std::string>&)>& pred,
                                  std::chrono::milliseconds timeout) const {
  // Every poll hands pred the whole record from the beginning, so pred should judge the full list
  // and keep no count between calls.
  return WaitUntil([&] { return pred(Record()); }, timeout);
}

// The "string:" prefix is dbus-send's way of giving an argument's type.
void PortalStandIn::SetAnswer(const std::string& answer) { control("SetAnswer", {"string:" + answer}); }

void PortalStandIn::CloseSessions() { control("CloseSessions", {}); }

void PortalStandIn::control(const std::string& method, const std::vector<std::string>& args) {
  // With --print-reply dbus-send waits for the answer, so the order has been answered when
  // control() returns. An error reply makes its exit status non-zero, which becomes the exception
  // below.
  std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                                   "/control", "org.ferrypad.PortalStandIn." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  std::string out = RunCapture(argv, bus_.Env(), &status);
  if (status != 0) throw std::runtime_error("dbus-send " + method + " failed: " + out);
}

std::string PortalStandIn::Log() const { return ReadFile(dir_.Join("standin.log")); }

}  // namespace testsupport
