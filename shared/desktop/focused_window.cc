#include "shared/desktop/focused_window.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "shared/base/env.h"
#include "shared/base/fd.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"
#include "shared/base/utf8.h"
#include "shared/clipboard/x11_conn.h"
#include "shared/dbus/bus.h"
#include "shared/desktop/timings.h"

namespace desktop {
namespace {

// --- X11 ---

constexpr std::uint32_t kAtomString = 31;   // predefined STRING
constexpr std::uint32_t kAtomWMClass = 67;  // predefined WM_CLASS
constexpr std::uint32_t kFocusNone = 0, kFocusPointerRoot = 1;
// Toolkits put the focus at most a few levels below the top-level.
constexpr int kMostAncestors = 16;

std::string getInputFocus() {
  std::string out;
  out += static_cast<char>(43);
  out += '\0';
  clipboard::x11Put16(out, 1);
  return out;
}

std::string getWMClass(std::uint32_t window) {
  std::string out;
  out += static_cast<char>(20);  // GetProperty
  out += '\0';                   // delete: no
  clipboard::x11Put16(out, 6);
  clipboard::x11Put32(out, window);
  clipboard::x11Put32(out, kAtomWMClass);
  clipboard::x11Put32(out, kAtomString);
  clipboard::x11Put32(out, 0);    // offset
  clipboard::x11Put32(out, 256);  // 1 KiB: longer class names are cut
  return out;
}

std::string queryTree(std::uint32_t window) {
  std::string out;
  out += static_cast<char>(15);
  out += '\0';
  clipboard::x11Put16(out, 2);
  clipboard::x11Put32(out, window);
  return out;
}

// One request and its reply; nullopt on an X error or a broken connection.
asio::awaitable<std::optional<std::string>> roundTrip(clipboard::X11Conn& conn, const base::Context& ctx,
                                                      std::string request) {
  if (!co_await conn.Send(ctx, std::move(request))) co_return std::nullopt;
  std::optional<std::string> reply = co_await conn.Next(ctx);
  if (!reply || (*reply)[0] != 1) co_return std::nullopt;
  co_return reply;
}

asio::awaitable<std::optional<WindowClass>> readX11(base::Context ctx) {
  std::unique_ptr<clipboard::X11Conn> conn = co_await clipboard::X11Conn::Open(ctx);
  if (!conn) co_return std::nullopt;
  std::optional<std::string> focus = co_await roundTrip(*conn, ctx, getInputFocus());
  if (!focus) co_return std::nullopt;
  std::uint32_t window = clipboard::x11Get32(*focus, 8);
  if (window == kFocusNone || window == kFocusPointerRoot) co_return std::nullopt;
  for (int level = 0; level < kMostAncestors; ++level) {
    std::optional<std::string> prop = co_await roundTrip(*conn, ctx, getWMClass(window));
    if (!prop) co_return std::nullopt;  // the window went away meanwhile
    const std::uint32_t type = clipboard::x11Get32(*prop, 8);
    const std::uint32_t length = clipboard::x11Get32(*prop, 16);  // bytes, format 8
    if (type == kAtomString && static_cast<unsigned char>((*prop)[1]) == 8 && prop->size() >= 32 + length) {
      std::vector<std::string> names = ParseWMClass(std::string_view(*prop).substr(32, length));
      if (!names.empty()) co_return WindowClass{std::move(names), "x11"};
    }
    std::optional<std::string> tree = co_await roundTrip(*conn, ctx, queryTree(window));
    if (!tree) co_return std::nullopt;
    const std::uint32_t root = clipboard::x11Get32(*tree, 8), parent = clipboard::x11Get32(*tree, 12);
    if (parent == 0 || parent == root || window == root) co_return std::nullopt;
    window = parent;
  }
  co_return std::nullopt;
}

// --- sway ---

// Enough JSON for sway's tree: objects, arrays, strings, and the literals and numbers
// skipped over. Strings keep their escapes decoded; depth is bounded.
struct jsonValue {
  enum kind { null, boolean, number, string, array, object } k = null;
  bool b = false;
  std::string s;
  std::vector<jsonValue> items;
  std::vector<std::pair<std::string, jsonValue>> members;

  const jsonValue* Get(std::string_view key) const {
    for (const auto& [name, v] : members) {
      if (name == key) return &v;
    }
    return nullptr;
  }
};

class jsonReader {
 public:
  explicit jsonReader(std::string_view in) : in_(in) {}
  bool Read(jsonValue& out) {
    if (!value(out, 0)) return false;
    space();
    return at_ == in_.size();
  }

 private:
  static constexpr int kDeepest = 200;
  void space() {
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\n' || in_[at_] == '\r' || in_[at_] == '\t')) ++at_;
  }
  bool literal(std::string_view word) {
    if (in_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool hex4(std::int32_t& v) {
    if (in_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[at_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    return true;
  }
  bool str(std::string& out) {
    if (at_ >= in_.size() || in_[at_] != '"') return false;
    ++at_;
    while (at_ < in_.size()) {
      const char c = in_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= in_.size()) return false;
      const char e = in_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::int32_t r = 0;
          if (!hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && in_.substr(at_, 2) == "\\u") {
            at_ += 2;
            std::int32_t low = 0;
            if (!hex4(low)) return false;
            r = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
          } else if (r >= 0xD800 && r < 0xE000) {
            r = 0xFFFD;
          }
          base::AppendRune(out, r);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value(jsonValue& out, int depth) {
    if (depth > kDeepest) return false;
    space();
    if (at_ >= in_.size()) return false;
    const char c = in_[at_];
    if (c == '"') {
      out.k = jsonValue::string;
      return str(out.s);
    }
    if (c == '{') {
      out.k = jsonValue::object;
      ++at_;
      space();
      if (at_ < in_.size() && in_[at_] == '}') return ++at_, true;
      for (;;) {
        space();
        std::string key;
        if (!str(key)) return false;
        space();
        if (at_ >= in_.size() || in_[at_++] != ':') return false;
        jsonValue v;
        if (!value(v, depth + 1)) return false;
        out.members.emplace_back(std::move(key), std::move(v));
        space();
        if (at_ >= in_.size()) return false;
        if (in_[at_] == ',') {
          ++at_;
          continue;
        }
        return in_[at_++] == '}';
      }
    }
    if (c == '[') {
      out.k = jsonValue::array;
      ++at_;
      space();
      if (at_ < in_.size() && in_[at_] == ']') return ++at_, true;
      for (;;) {
        jsonValue v;
        if (!value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        space();
        if (at_ >= in_.size()) return false;
        if (in_[at_] == ',') {
          ++at_;
          continue;
        }
        return in_[at_++] == ']';
      }
    }
    if (literal("true")) {
      out.k = jsonValue::boolean;
      out.b = true;
      return true;
    }
    if (literal("false")) {
      out.k = jsonValue::boolean;
      return true;
    }
    if (literal("null")) return true;
    const std::size_t start = at_;
    while (at_ < in_.size() && std::strchr("+-0123456789.eE", in_[at_]) != nullptr) ++at_;
    out.k = jsonValue::number;
    return at_ > start;
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

const jsonValue* findFocused(const jsonValue& node, int depth) {
  if (node.k != jsonValue::object || depth > 100) return nullptr;
  const jsonValue* focused = node.Get("focused");
  if (focused != nullptr && focused->k == jsonValue::boolean && focused->b) return &node;
  for (std::string_view list : {"nodes", "floating_nodes"}) {
    const jsonValue* children = node.Get(list);
    if (children == nullptr || children->k != jsonValue::array) continue;
    for (const jsonValue& child : children->items) {
      if (const jsonValue* f = findFocused(child, depth + 1)) return f;
    }
  }
  return nullptr;
}

std::string textOf(const jsonValue* v) { return v != nullptr && v->k == jsonValue::string ? v->s : std::string(); }

// i3's IPC framing, which sway keeps: "i3-ipc", the payload's length and the message type as
// 32-bit numbers in the host's byte order, then the payload.
constexpr std::string_view kSwayMagic = "i3-ipc";
constexpr std::uint32_t kSwayGetTree = 4;
// A tree of a few hundred windows is a few hundred KiB.
constexpr std::uint32_t kLargestSwayReply = 16u << 20;

asio::awaitable<std::optional<WindowClass>> readSway(base::Context ctx, std::string path) {
  using local = asio::local::stream_protocol;
  local::socket sock(co_await asio::this_coro::executor);
  base::Context::Subscription stop = ctx.OnDone([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  boost::system::error_code ec;
  co_await sock.async_connect(local::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || ctx.IsDone()) co_return std::nullopt;
  std::string request(kSwayMagic);
  const std::uint32_t header[2] = {0, kSwayGetTree};
  request.append(reinterpret_cast<const char*>(header), sizeof header);
  co_await asio::async_write(sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  char head[14];
  if (!ec) co_await asio::async_read(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || ctx.IsDone() || std::string_view(head, 6) != kSwayMagic) co_return std::nullopt;
  std::uint32_t length = 0, type = 0;
  std::memcpy(&length, head + 6, 4);
  std::memcpy(&type, head + 10, 4);
  if (type != kSwayGetTree || length > kLargestSwayReply) co_return std::nullopt;
  std::string payload(length, '\0');
  co_await asio::async_read(sock, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || ctx.IsDone()) co_return std::nullopt;
  co_return FocusedFromSwayTree(payload);
}

// --- KWin ---

// KWin tells no client which window is active, but it runs JavaScript that a program of the
// session hands it on the session bus (org.kde.kwin.Scripting), and such a script may call
// out over D-Bus. Each read loads a one-shot script that sends the active window's
// resourceClass and resourceName to the object below on our unique name, runs it, takes the
// answer from KWin's unique name alone, and unloads it. Measured on Plasma 5.27's headless
// KWin on a two-core machine at load average 4-6: 4 ms a read (median, its own connection
// included), 42 ms the slowest seen. A script loaded once that reports every activation
// (workspace.clientActivated) would cost nothing per read, but its reports came 15-280 ms
// after the activation there: a read could still see the window focused before.
constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kAnswerPath = "/org/ferrypad/ActiveWindow";
constexpr const char* kAnswerInterface = "org.ferrypad.ActiveWindow";
constexpr const char* kAnswerMember = "Class";

// The script, for the connection whose unique name is destination. Plasma 6 renamed
// workspace.activeClient to activeWindow; a property a version lacks reads as undefined.
std::string kwinScript(const std::string& destination) {
  return base::Sprintf(
      "// ferrypad-agent: the class of the active window, sent once to the agent that loaded this.\n"
      "var w = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;\n"
      "callDBus(%q, %q, %q, %q, w && w.resourceClass ? String(w.resourceClass) : \"\",\n"
      "         w && w.resourceName ? String(w.resourceName) : \"\");\n",
      destination, kAnswerPath, kAnswerInterface, kAnswerMember);
}

// A bus's unique name (":1.42"): nothing else goes into the script's text.
bool isUniqueName(std::string_view name) {
  if (name.size() < 2 || name.size() > 255 || name[0] != ':') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The script's file, made anew for each read (O_EXCL, mode 0600) in XDG_RUNTIME_DIR (the
// user's own directory) or else /tmp, and removed with the object. KWin reads it in run().
class scriptFile {
 public:
  explicit scriptFile(const std::string& text) {
    std::string dir = base::Getenv("XDG_RUNTIME_DIR");
    if (dir.empty() || ::access(dir.c_str(), W_OK) != 0) dir = "/tmp";
    std::string path = dir + "/ferrypad-active-window-XXXXXX.js";
    base::Fd fd(::mkstemps(path.data(), 3));
    if (fd.Get() < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    path_ = std::move(path);
    if (done != text.size()) Remove();
  }
  ~scriptFile() { Remove(); }
  scriptFile(const scriptFile&) = delete;
  scriptFile& operator=(const scriptFile&) = delete;
  const std::string& Path() const { return path_; }
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

// The answer as the exported object got it.
struct kwinAnswer {
  std::string from;  // KWin's unique name: the only sender believed
  bool answered = false;
  std::vector<std::string> names;
};

// Reads resourceClass and resourceName of a call to the answer's object; false for a call
// from anyone but KWin or of another shape.
bool takeAnswer(kwinAnswer& answer, dbus::Message& call) {
  if (answer.answered || call.Sender() != answer.from || call.Interface() != kAnswerInterface ||
      call.Member() != kAnswerMember) {
    return false;
  }
  std::optional<std::string> resourceClass = call.ReadString(), resourceName = call.ReadString();
  if (!resourceClass || !resourceName) return false;
  for (std::string* name : {&*resourceClass, &*resourceName}) {
    if (!name->empty()) answer.names.push_back(std::move(*name));
  }
  answer.answered = true;
  return true;
}

asio::awaitable<std::optional<std::string>> kwinOwner(dbus::Bus& bus, const base::Context& ctx) {
  const dbus::Method getOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"};
  const dbus::Bus::Appender name = [](dbus::Message& m) { return m.Append("GetNameOwner", "s", kKwinName); };
  dbus::Reply owner = co_await bus.Call(ctx, getOwner, name, kKwinCallLimit);
  if (owner.err) co_return std::nullopt;
  co_return owner.msg.ReadString();
}

// loadScript(path, plugin) on KWin itself: the script's id, or nullopt (KWin answers -1 for a
// plugin name already loaded).
asio::awaitable<std::optional<std::int32_t>> loadScript(dbus::Bus& bus, const base::Context& ctx,
                                                        const std::string& kwin, const std::string& path,
                                                        const std::string& plugin) {
  const dbus::Method load{kwin, "/Scripting", "org.kde.kwin.Scripting", "loadScript"};
  const dbus::Bus::Appender args = [&](dbus::Message& m) {
    return m.Append("loadScript", "ss", path.c_str(), plugin.c_str());
  };
  dbus::Reply loaded = co_await bus.Call(ctx, load, args, kKwinCallLimit);
  if (loaded.err) co_return std::nullopt;
  const std::optional<std::int32_t> id = loaded.msg.ReadInt32();
  if (!id || *id < 0) co_return std::nullopt;
  co_return id;
}

// run() on the script's object: "/ID" on Plasma 5, "/Scripting/ScriptID" on Plasma 6.
asio::awaitable<bool> runScript(dbus::Bus& bus, const base::Context& ctx, const std::string& kwin, std::int32_t id) {
  const std::string paths[] = {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)};
  for (const std::string& path : paths) {
    const dbus::Method run{kwin, path, "org.kde.kwin.Script", "run"};
    const dbus::Bus::Appender none;
    dbus::Reply ran = co_await bus.Call(ctx, run, none, kKwinCallLimit);
    if (!ran.err) co_return true;
    if (ran.errorName != "org.freedesktop.DBus.Error.UnknownObject" &&
        ran.errorName != "org.freedesktop.DBus.Error.UnknownMethod") {
      co_return false;
    }
  }
  co_return false;
}

// unloadScript(plugin) when the read ends, however it ends, sent without waiting: it goes out
// with the connection's close, after every call of the read, so KWin takes it after them
// (a loadScript whose answer never came included) and keeps no script of ours.
class unloadAtEnd {
 public:
  unloadAtEnd(dbus::Bus& bus, std::string kwin, std::string plugin)
      : bus_(bus), kwin_(std::move(kwin)), plugin_(std::move(plugin)) {}
  ~unloadAtEnd() {
    auto [msg, err] = bus_.NewCall({kwin_, "/Scripting", "org.kde.kwin.Scripting", "unloadScript"});
    if (!err) err = msg.Append("unloadScript", "s", plugin_.c_str());
    if (!err) (void)bus_.Send(std::move(msg));
  }
  unloadAtEnd(const unloadAtEnd&) = delete;
  unloadAtEnd& operator=(const unloadAtEnd&) = delete;

 private:
  dbus::Bus& bus_;
  std::string kwin_, plugin_;
};

asio::awaitable<std::optional<WindowClass>> readKwinSteps(dbus::Bus& bus, const base::Context& ctx) {
  // The owner's unique name, asked for at each read: KWin may have been restarted. The script
  // goes to that process and the answer must come from it: any peer on the bus can call us.
  const std::optional<std::string> kwin = co_await kwinOwner(bus, ctx);
  const std::string me = bus.UniqueName();
  if (!kwin || !isUniqueName(me)) co_return std::nullopt;
  auto answer = std::make_shared<kwinAnswer>();
  answer->from = *kwin;
  const base::Context answered = ctx.WithCancel();
  const dbus::Bus::MethodHandler take = [answer, answered](dbus::Message& call) {
    if (!takeAnswer(*answer, call)) return false;
    answered.Cancel();
    return true;
  };
  if (bus.Export(kAnswerPath, take)) co_return std::nullopt;
  scriptFile file(kwinScript(me));
  if (file.Path().empty()) co_return std::nullopt;
  // A unique name is never given twice on a bus: no other read's script has this plugin name.
  const std::string plugin = "ferrypad-active-window-" + me;
  const unloadAtEnd unload(bus, *kwin, plugin);
  const std::optional<std::int32_t> id = co_await loadScript(bus, ctx, *kwin, file.Path(), plugin);
  if (!id) co_return std::nullopt;
  if (!co_await runScript(bus, ctx, *kwin, *id)) co_return std::nullopt;
  // The script's call may come after run's reply (seen on Plasma 5.27).
  co_await answered.Done();
  if (!answer->answered || answer->names.empty()) co_return std::nullopt;
  co_return WindowClass{std::move(answer->names), "kwin"};
}

// On a connection of its own, closed at the end: its unique name addresses this read alone,
// so a late answer to an earlier read can never be taken for this one's.
asio::awaitable<std::optional<WindowClass>> readKwin(base::Context ctx) {
  auto [bus, err] = dbus::Bus::Open(dbus::BusKind::session);
  if (err) co_return std::nullopt;
  std::optional<WindowClass> got = co_await readKwinSteps(*bus, ctx);
  bus->Close();
  co_return got;
}

}  // namespace

std::vector<std::string> ParseWMClass(std::string_view value) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < value.size() && names.size() < 2) {
    std::size_t end = value.find('\0', at);
    if (end == std::string_view::npos) end = value.size();
    if (end > at) names.emplace_back(value.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

std::optional<WindowClass> FocusedFromSwayTree(std::string_view json) {
  jsonValue tree;
  if (!jsonReader(json).Read(tree)) return std::nullopt;
  const jsonValue* node = findFocused(tree, 0);
  if (node == nullptr) return std::nullopt;
  WindowClass out;
  out.source = "sway";
  if (std::string appID = textOf(node->Get("app_id")); !appID.empty()) {
    out.names.push_back(std::move(appID));
  } else if (const jsonValue* props = node->Get("window_properties"); props != nullptr) {
    for (std::string_view key : {"instance", "class"}) {
      if (std::string name = textOf(props->Get(key)); !name.empty()) out.names.push_back(std::move(name));
    }
  }
  if (out.names.empty()) return std::nullopt;
  return out;
}

std::string FocusedWindowSource() {
  if (!base::Setting("SWAYSOCK").empty()) return "sway";
  if (!base::Setting("WAYLAND_DISPLAY").empty()) {
    return base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde") ? "kwin" : "";
  }
  if (!base::Setting("DISPLAY").empty()) return "x11";
  return "";
}

asio::awaitable<std::optional<WindowClass>> ReadFocusedWindowClass(base::Context ctx) {
  const std::string source = FocusedWindowSource();
  if (source == "sway") co_return co_await readSway(ctx, base::Setting("SWAYSOCK"));
  if (source == "kwin") co_return co_await readKwin(ctx);
  if (source == "x11") co_return co_await readX11(ctx);
  co_return std::nullopt;
}

asio::awaitable<std::optional<WindowChord>> ChordForFocusedWindow(base::Context ctx, base::Duration limit) {
  base::Context read = ctx.WithTimeout(limit);
  std::optional<WindowClass> window = co_await ReadFocusedWindowClass(read);
  read.Cancel();
  if (!window) co_return std::nullopt;
  ChordChoice choice = ChoosePasteChord(*window, PasteChordsFromEnv());
  co_return WindowChord{std::move(*window), std::move(choice)};
}

}  // namespace desktop
