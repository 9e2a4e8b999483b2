#include "shared/desktop/paste_chord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

TEST(PasteChords, ParsesEntriesAndSetsAsideInvalidOnes) {
  struct Case {
    std::string setting;
    std::vector<std::pair<std::string, PasteChord>> rules;
    std::vector<std::string> invalid;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"Emacs=shift+insert,gedit=ctrl+v,*=ctrl+shift+v",
       {{"emacs", PasteChord::shiftInsert}, {"gedit", PasteChord::ctrlV}, {"*", PasteChord::ctrlShiftV}},
       {}},
      // Blanks around every piece, any case, a trailing comma, an empty entry.
      {"  XTerm = Ctrl+Shift+V ,, org.gnome.TextEditor=CTRL+V, ",
       {{"xterm", PasteChord::ctrlShiftV}, {"org.gnome.texteditor", PasteChord::ctrlV}},
       {}},
      // No '=', no class, an unknown chord, a chord with blanks inside: each ignored alone.
      {"gedit,=ctrl+v,kate=ctrl+alt+v,st=ctrl + v,foot=ctrl+v",
       {{"foot", PasteChord::ctrlV}},
       {"gedit", "=ctrl+v", "kate=ctrl+alt+v", "st=ctrl + v"}},
      {"a=b=ctrl+v", {}, {"a=b=ctrl+v"}},
  };
  for (const Case& c : cases) {
    const ChordRules got = ParsePasteChords(c.setting);
    std::vector<std::pair<std::string, PasteChord>> rules;
    for (const ChordRule& r : got.rules) rules.emplace_back(r.windowClass, r.chord);
    EXPECT_EQ(rules, c.rules) << c.setting;
    EXPECT_EQ(got.invalid, c.invalid) << c.setting;
  }
}

TEST(PasteChords, ChoosesFromTheClassTheListAndTheSetting) {
  struct Case {
    std::vector<std::string> names;
    std::string setting;
    PasteChord want;
    bool primary;
    std::string reason;
  };
  const Case cases[] = {
      // Terminals keep Ctrl+Shift+V, by instance, class or app id, in any case.
      {{"gnome-terminal-server", "Gnome-terminal"}, "", PasteChord::ctrlShiftV, false, "terminal"},
      {{"foot"}, "", PasteChord::ctrlShiftV, false, "terminal"},
      {{"Alacritty", "Alacritty"}, "", PasteChord::ctrlShiftV, false, "terminal"},
      {{"konsole", "konsole"}, "", PasteChord::ctrlShiftV, false, "terminal"},
      {{"org.gnome.Ptyxis"}, "", PasteChord::ctrlShiftV, false, "terminal"},
      // Stock xterm and rxvt-unicode paste PRIMARY on Shift+Insert.
      {{"xterm", "XTerm"}, "", PasteChord::shiftInsert, true, "xterm pastes PRIMARY on shift+insert"},
      {{"urxvt", "URxvt"}, "", PasteChord::shiftInsert, true, "rxvt-unicode pastes PRIMARY on shift+insert"},
      // Everything else with a class: Ctrl+V.
      {{"gedit", "Gedit"}, "", PasteChord::ctrlV, false, "not a terminal"},
      {{"chromium", "Chromium"}, "", PasteChord::ctrlV, false, "not a terminal"},
      {{"org.gnome.TextEditor"}, "", PasteChord::ctrlV, false, "not a terminal"},
      // A named class wins over "*", "*" over the built-in choice; the last entry wins.
      {{"gedit", "Gedit"}, "Gedit=shift+insert,*=ctrl+shift+v", PasteChord::shiftInsert, true,
       "setting gedit=shift+insert"},
      {{"gedit", "Gedit"}, "*=ctrl+shift+v", PasteChord::ctrlShiftV, false, "setting *=ctrl+shift+v"},
      {{"xterm", "XTerm"}, "*=ctrl+shift+v", PasteChord::ctrlShiftV, false, "setting *=ctrl+shift+v"},
      {{"foot"}, "foot=ctrl+v,foot=ctrl+shift+v", PasteChord::ctrlShiftV, false, "setting foot=ctrl+shift+v"},
      // An entry for another class, and invalid entries, change nothing.
      {{"gedit", "Gedit"}, "kate=shift+insert,gedit", PasteChord::ctrlV, false, "not a terminal"},
  };
  for (const Case& c : cases) {
    const ChordChoice got = ChoosePasteChord(WindowClass{c.names, "x11"}, ParsePasteChords(c.setting));
    const std::string label = WindowClass{c.names, "x11"}.Shown() + " with " + c.setting;
    EXPECT_EQ(ChordName(got.chord), ChordName(c.want)) << label;
    EXPECT_EQ(got.writePrimary, c.primary) << label;
    EXPECT_EQ(got.reason, c.reason) << label;
  }
}

// The browsers whose page gets the text after the transfer, as X11 and sway name them.
TEST(PasteChords, TellsTheBrowsersThatInsertAfterTheTransfer) {
  EXPECT_TRUE(InsertsAfterTheTransfer({"127.0.0.1", "Chromium"}));
  EXPECT_TRUE(InsertsAfterTheTransfer({"chromium"}));
  EXPECT_TRUE(InsertsAfterTheTransfer({"google-chrome", "Google-chrome"}));
  EXPECT_FALSE(InsertsAfterTheTransfer({"gedit", "Gedit"}));
  EXPECT_FALSE(InsertsAfterTheTransfer({"foot"}));
}

TEST(PasteChords, WarnsOnceForEachInvalidEntryAsWritten) {
  testsupport::ScopedEnv chords("FERRYPAD_PASTE_CHORDS", " gedit=ctrl+v, Kate=Ctrl+Alt+V ,foot ");
  testsupport::LogCapture log;
  WarnInvalidPasteChords();
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("忽略无效的 FERRYPAD_PASTE_CHORDS 项 \"Kate=Ctrl+Alt+V\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"foot\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace desktop
