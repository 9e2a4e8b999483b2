// Which paste chord the focused window gets. Terminal emulators paste the CLIPBOARD on
// Ctrl+Shift+V (Ctrl+V goes to the program inside as ^V); nearly every other window pastes
// on Ctrl+V and ignores Ctrl+Shift+V; stock xterm pastes nothing on either and PRIMARY on
// Shift+Insert. So the chord is chosen from the focused window's class before it is pressed,
// and no second chord is ever needed. Where no class can be read the caller keeps its
// unchanged order (Ctrl+Shift+V first).
//
// FERRYPAD_PASTE_CHORDS overrides per class: comma-separated CLASS=CHORD entries, CLASS
// compared without regard to letter case with each name the window has (X11: WM_CLASS
// instance and class; sway: app_id; KDE on Wayland: KWin's resource class and name), "*"
// for every window; CHORD one of ctrl+shift+v, ctrl+v, shift+insert (any case). A named class
// wins over "*", and "*" over the built-in choice, so "*=ctrl+shift+v" alone gives
// Ctrl+Shift+V everywhere.
//
// Pure functions of their arguments (the *FromEnv ones read the environment); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

enum class PasteChord { ctrlShiftV, ctrlV, shiftInsert };

// "ctrl+shift+v", "ctrl+v", "shift+insert": the form of the setting and of the log lines.
std::string_view ChordName(PasteChord chord);
// The chord a setting names: trimmed, any case; nullopt for anything else.
std::optional<PasteChord> ParseChordName(std::string_view text);

struct ChordRule {
  std::string windowClass;  // lower case; "*" for every window
  PasteChord chord = PasteChord::ctrlShiftV;
};
struct ChordRules {
  std::vector<ChordRule> rules;      // in the order written; a later entry for a class wins
  std::vector<std::string> invalid;  // entries ignored, each as written (trimmed)
};
// Parses FERRYPAD_PASTE_CHORDS. Entries are split at ',' and trimmed; empty ones are skipped
// silently (a trailing comma). An entry without '=', with an empty class or an unknown chord
// is invalid and ignored.
ChordRules ParsePasteChords(std::string_view setting);
// ParsePasteChords of FERRYPAD_PASTE_CHORDS.
ChordRules PasteChordsFromEnv();
// Logs the usual line for each invalid entry of FERRYPAD_PASTE_CHORDS; once, at start.
void WarnInvalidPasteChords();

// The focused window as a reader found it.
struct WindowClass {
  // The names to match, as the window gives them: X11 WM_CLASS instance then class; on sway
  // the app_id, or for an Xwayland window its instance and class; on KWin the resource class
  // then the resource name, so that a Wayland window's app_id comes first as on sway (the
  // name is its program's: "receiver-qt" then "python3.11"; an Xwayland window gives its
  // WM_CLASS class then instance). Only the log line shows the order. Never empty.
  std::vector<std::string> names;
  std::string source;  // "x11", "sway" or "kwin"
  // The form for the log line: the names joined by '/'.
  std::string Shown() const;
};

// True when one of the names is a terminal emulator of the built-in list (any case).
bool IsTerminalClass(const std::vector<std::string>& names);

// True for Chromium and Google Chrome (any case): their browser process takes the text from
// the clipboard and hands it to the page's renderer afterwards, so the end of the transfer is
// not yet the insert (an Enter right after it reached the page first, 1 time in 200).
bool InsertsAfterTheTransfer(const std::vector<std::string>& names);

struct ChordChoice {
  PasteChord chord = PasteChord::ctrlShiftV;
  // The text is written to PRIMARY as well for this delivery: with every Shift+Insert, as
  // xterm and rxvt-unicode paste PRIMARY there (GTK, Qt, Tk and chromium paste the
  // CLIPBOARD, and a PRIMARY holding the same text does them no harm).
  bool writePrimary = false;
  std::string reason;  // why, for the log line: "setting Emacs=shift+insert", "terminal", ...
};
ChordChoice ChoosePasteChord(const WindowClass& window, const ChordRules& rules);

}  // namespace desktop
