#include "shared/desktop/paste_chord.h"

#include <algorithm>
#include <array>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"

namespace desktop {
namespace {

constexpr std::string_view kSetting = "FERRYPAD_PASTE_CHORDS";

// Terminal emulators paste the CLIPBOARD on Ctrl+Shift+V: their WM_CLASS instance and class
// names and Wayland app ids, lower case. A terminal missing here gets Ctrl+V, which reaches
// its program as ^V and pastes nothing; FERRYPAD_PASTE_CHORDS puts that right for the user.
constexpr std::array<std::string_view, 52> kTerminals = {
    "alacritty", "blackbox", "com.raggesilver.blackbox", "com.gexperts.tilix", "com.mitchellh.ghostty",
    "contour", "cool-retro-term", "deepin-terminal", "eterm", "foot", "footclient", "ghostty", "gnome-terminal",
    "gnome-terminal-server", "guake", "io.elementary.terminal", "kgx", "kitty", "konsole", "lxterminal",
    "mate-terminal", "org.codeberg.dnkl.foot", "org.gnome.console", "org.gnome.ptyxis", "org.gnome.terminal",
    "org.kde.konsole", "org.kde.yakuake", "org.wezfurlong.wezterm", "org.xfce.terminal", "pantheon-terminal",
    "ptyxis", "qterminal", "roxterm", "sakura", "st", "st-256color", "stterm", "tabby", "terminator",
    "terminology", "termite", "tilda", "tilix", "wezterm", "wezterm-gui", "x-terminal-emulator",
    "xfce4-terminal", "yakuake", "zutty", "konsole-256color", "terminal", "vte-terminal"};

// Windows that paste on Shift+Insert: stock xterm and rxvt-unicode type ^V on Ctrl+Shift+V
// and on Ctrl+V, and paste PRIMARY on Shift+Insert (measured on Xvfb).
struct shiftInsertWindow {
  std::string_view name;
  std::string_view why;
};
constexpr std::array<shiftInsertWindow, 5> kShiftInsertWindows = {{
    {"xterm", "xterm pastes PRIMARY on shift+insert"},
    {"uxterm", "xterm pastes PRIMARY on shift+insert"},
    {"urxvt", "rxvt-unicode pastes PRIMARY on shift+insert"},
    {"rxvt", "rxvt-unicode pastes PRIMARY on shift+insert"},
    {"rxvt-unicode", "rxvt-unicode pastes PRIMARY on shift+insert"},
}};

bool matches(const std::vector<std::string>& names, std::string_view wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return base::ToLower(n) == wanted; });
}

}  // namespace

std::string_view chordName(pasteChord chord) {
  switch (chord) {
    case pasteChord::ctrlShiftV: return "ctrl+shift+v";
    case pasteChord::ctrlV: return "ctrl+v";
    case pasteChord::shiftInsert: return "shift+insert";
  }
  return "ctrl+shift+v";
}

std::optional<pasteChord> parseChordName(std::string_view text) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  for (pasteChord c : {pasteChord::ctrlShiftV, pasteChord::ctrlV, pasteChord::shiftInsert}) {
    if (word == chordName(c)) return c;
  }
  return std::nullopt;
}

chordRules parsePasteChords(std::string_view setting) {
  chordRules out;
  std::size_t at = 0;
  while (at <= setting.size()) {
    std::size_t comma = setting.find(',', at);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view entry = base::TrimSpace(setting.substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    const std::string_view cls = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(entry.substr(0, eq));
    const std::optional<pasteChord> chord =
        eq == std::string_view::npos ? std::nullopt : parseChordName(entry.substr(eq + 1));
    if (cls.empty() || !chord) {
      out.invalid.emplace_back(entry);
      continue;
    }
    out.rules.push_back({base::ToLower(cls), *chord});
  }
  return out;
}

chordRules pasteChordsFromEnv() { return parsePasteChords(base::Setting(kSetting)); }

void warnInvalidPasteChords() {
  for (const std::string& entry : pasteChordsFromEnv().invalid) {
    base::Logf("[agent] 忽略无效的 %s 项 %q（格式: 窗口类名=ctrl+shift+v|ctrl+v|shift+insert，以逗号分隔）", kSetting,
               entry);
  }
}

std::string windowClass::Shown() const {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

bool isTerminalClass(const std::vector<std::string>& names) {
  return std::any_of(kTerminals.begin(), kTerminals.end(), [&](std::string_view t) { return matches(names, t); });
}

chordChoice choosePasteChord(const windowClass& window, const chordRules& rules) {
  // The last entry for a class wins, as with the same variable set twice.
  const chordRule* named = nullptr;
  const chordRule* any = nullptr;
  for (const chordRule& r : rules.rules) {
    if (r.windowClass == "*") {
      any = &r;
    } else if (matches(window.names, r.windowClass)) {
      named = &r;
    }
  }
  for (const chordRule* r : {named, any}) {
    if (r == nullptr) continue;
    chordChoice c;
    c.chord = r->chord;
    c.writePrimary = r->chord == pasteChord::shiftInsert;
    c.reason = base::Sprintf("setting %s=%s", r->windowClass, chordName(r->chord));
    return c;
  }
  for (const shiftInsertWindow& w : kShiftInsertWindows) {
    if (!matches(window.names, w.name)) continue;
    return {pasteChord::shiftInsert, true, std::string(w.why)};
  }
  if (isTerminalClass(window.names)) return {pasteChord::ctrlShiftV, false, "terminal"};
  return {pasteChord::ctrlV, false, "not a terminal"};
}

}  // namespace desktop
