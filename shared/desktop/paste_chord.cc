/*
 * Chooses the keystroke that pastes into a window from the names the window goes by. The setting
 * text is parsed into per-class rules and a list of rejected entries. The choice then tries those
 * rules, the Shift+Insert table and the terminal list in that order, and ends at Ctrl+V. Nothing
 * is cached here: each read of the setting parses it afresh.
 */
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
  // Becomes ChordChoice::reason as it stands.
  std::string_view why;
};
constexpr std::array<shiftInsertWindow, 5> kShiftInsertWindows = {{
    {"xterm", "xterm pastes PRIMARY on shift+insert"},
    {"uxterm", "xterm pastes PRIMARY on shift+insert"},
    {"urxvt", "rxvt-unicode pastes PRIMARY on shift+insert"},
    {"rxvt", "rxvt-unicode pastes PRIMARY on shift+insert"},
    {"rxvt-unicode", "rxvt-unicode pastes PRIMARY on shift+insert"},
}};

// Compares whole names and lowers only the window's side, so wanted must already be lower case or
// it can never match. "XTerm" matches "xterm"; "xterm-dev" does not.
bool matches(const std::vector<std::string>& names, std::string_view wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return base::ToLower(n) == wanted; });
}

}  // namespace

std::string_view ChordName(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV: return "ctrl+shift+v";
    case PasteChord::ctrlV: return "ctrl+v";
    case PasteChord::shiftInsert: return "shift+insert";
  }
  // Reached only by a value outside the enumerators; the fallback is the same chord that ChordRule
  // and ChordChoice default to.
  return "ctrl+shift+v";
}

// Compares against ChordName, so parsing and printing share one spelling. Only the outer blanks
// go: " CTRL+V " is accepted, "ctrl + v" is not.
std::optional<PasteChord> ParseChordName(std::string_view text) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  for (PasteChord c : {PasteChord::ctrlShiftV, PasteChord::ctrlV, PasteChord::shiftInsert}) {
    if (word == ChordName(c)) return c;
  }
  return std::nullopt;
}

ChordRules ParsePasteChords(std::string_view setting) {
  ChordRules out;
  std::size_t at = 0;
  // The <= also gives the text after the last comma its turn. In "a=ctrl+v," (9 characters) the
  // comma is at 8, so at becomes 9, the entry is empty and skipped, and at = 10 ends the loop.
  while (at <= setting.size()) {
    std::size_t comma = setting.find(',', at);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view entry = base::TrimSpace(setting.substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    // The first '=' splits the entry: "a=b=ctrl+v" gives class "a" and chord text "b=ctrl+v",
    // which names no chord, so the whole entry is set aside.
    const std::size_t eq = entry.find('=');
    const std::string_view cls = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(entry.substr(0, eq));
    const std::optional<PasteChord> chord =
        eq == std::string_view::npos ? std::nullopt : ParseChordName(entry.substr(eq + 1));
    if (cls.empty() || !chord) {
      out.invalid.emplace_back(entry);
      continue;
    }
    // Lowered because matches() expects it; a reason therefore shows "gedit" for an entry written
    // "Gedit".
    out.rules.push_back({base::ToLower(cls), *chord});
  }
  return out;
}

ChordRules PasteChordsFromEnv() { return ParsePasteChords(base::Setting(kSetting)); }

void WarnInvalidPasteChords() {
  // The loop binds to a member of the temporary, which keeps the whole ChordRules alive until the
  // loop ends.
  for (const std::string& entry : PasteChordsFromEnv().invalid) {
    base::Logf("[agent] 忽略无效的 %s 项 %q（格式: 窗口类名=ctrl+shift+v|ctrl+v|shift+insert，以逗号分隔）", kSetting,
               entry);
  }
}

std::string WindowClass::Shown() const {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

bool IsTerminalClass(const std::vector<std::string>& names) {
  return std::any_of(kTerminals.begin(), kTerminals.end(), [&](std::string_view t) { return matches(names, t); });
}

bool InsertsAfterTheTransfer(const std::vector<std::string>& names) {
  for (std::string_view browser : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (matches(names, browser)) return true;
  }
  return false;
}

ChordChoice ChoosePasteChord(const WindowClass& window, const ChordRules& rules) {
  // The last entry for a class wins, as with the same variable set twice.
  const ChordRule* named = nullptr;
  const ChordRule* any = nullptr;
  for (const ChordRule& r : rules.rules) {
    if (r.windowClass == "*") {
      any = &r;
    } else if (matches(window.names, r.windowClass)) {
      named = &r;
    }
  }
  // The named rule comes first wherever "*" stands in the setting, so "*=ctrl+shift+v" written
  // last does not override "gedit=ctrl+v".
  for (const ChordRule* r : {named, any}) {
    if (r == nullptr) continue;
    ChordChoice c;
    c.chord = r->chord;
    c.writePrimary = r->chord == PasteChord::shiftInsert;
    c.reason = base::Sprintf("setting %s=%s", r->windowClass, ChordName(r->chord));
    return c;
  }
  // Must stay ahead of the terminal list: a window named {"x-terminal-emulator", "XTerm"} is in
  // both, and only Shift+Insert pastes there.
  for (const shiftInsertWindow& w : kShiftInsertWindows) {
    if (!matches(window.names, w.name)) continue;
    return {PasteChord::shiftInsert, true, std::string(w.why)};
  }
  if (IsTerminalClass(window.names)) return {PasteChord::ctrlShiftV, false, "terminal"};
  return {PasteChord::ctrlV, false, "not a terminal"};
}

}  // namespace desktop
