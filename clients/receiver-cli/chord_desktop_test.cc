// The chord chosen per window, on real desktops with stock receivers: no Ctrl+Shift+V added to
// any of them. GTK 3, Qt 5, Tk and chromium text fields paste on Ctrl+V only; the terminals
// keep Ctrl+Shift+V (foot, and the VTE terminal standing in for GNOME Terminal), and xterm
// pastes PRIMARY on Shift+Insert. Texts in a row into each (a short row here, 200 in
// scripts/soak.sh), on X11 (Xvfb, no window manager) and on sway, idle and under two busy
// loops: every text intact, each after the line that names the window and its chord.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <tuple>

#include "clients/receiver-cli/desktop_delivery_testing.h"
#include "clients/receiver-cli/paste_worker.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/format.h"
#include "shared/base/task.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Every setting of the agent cleared: the window's class alone chooses the chord.
class chordSettingsCleared : protected testing::AgentSettingsCleared {
 protected:
  ScopedEnv notify_{"FERRYPAD_NOTIFY", "off"};
};

// Unique texts (also against a copy of this test running beside it) that every receiver
// keeps byte for byte: no CR, which terminals turn into a line break.
std::vector<pasteJob> texts(int count) {
  std::vector<pasteJob> jobs;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i) + "." + std::to_string(::getpid());
    const std::string kinds[] = {"chord " + n, "héllo 你好 🎉 " + n, "line one\nline two " + n, "tab\there " + n};
    jobs.push_back({i, kinds[i % 4]});
  }
  return jobs;
}

// Delivers the texts in a row through the worker and checks each: acknowledged, intact in its
// own submission, and pressed with the chord wanted for the window's class.
void deliverInARow(const std::string& outDir, const std::string& wantClass, const std::string& wantChord,
                   testing::RowReport report) {
  testsupport::LogCapture log;
  const int count = testing::InARow();
  const std::vector<pasteJob> jobs = texts(count);
  const testing::Delivered delivered = testing::DeliverTimed(jobs);
  EXPECT_EQ(delivered.acks.size(), jobs.size());

  const std::vector<std::string> submissions = testing::WaitForSubmissions(outDir, count);
  const int intact = testing::CountIntact(jobs, submissions);
  for (const pasteJob& j : jobs) {
    const std::vector<std::string> chordLines =
        log.Matching("[agent] paste: chord delivery_id=" + std::to_string(j.deliveryID) + " ");
    ASSERT_EQ(chordLines.size(), 1u) << "delivery " << j.deliveryID;
    EXPECT_THAT(chordLines[0], ::testing::HasSubstr(wantClass)) << chordLines[0];
    EXPECT_THAT(chordLines[0], ::testing::HasSubstr(" chord=" + wantChord + " ")) << chordLines[0];
  }
  EXPECT_EQ(submissions.size(), jobs.size()) << "an Enter came before its text, or went missing";
  if (intact != count) {
    const std::string events = outDir + "/events";
    if (std::filesystem::exists(events)) std::cout << "the receiver's events:\n" << testsupport::ReadFile(events);
    for (std::size_t i = 0; i < submissions.size(); ++i) {
      std::cout << "submission " << i + 1 << ": " << base::Quote(submissions[i]) << "\n";
    }
  }
  EXPECT_THAT(log.Matching("nothing took the paste"), ::testing::IsEmpty());
  report.receiver += " (stock, " + wantChord + ")";
  report.intact = intact;
  report.count = count;
  report.lines = log.Lines();
  report.took = delivered.took;
  testing::Report(report);
}

struct x11Case {
  testsupport::X11Receiver receiver;
  std::string wantClass;  // a piece of the chord line's window=...
  std::string wantChord;
};
void PrintTo(const x11Case& c, std::ostream* os) { *os << testsupport::X11ReceiverName(c.receiver); }

const x11Case kX11Cases[] = {
    {testsupport::X11Receiver::gtkTextView, "Receiver-textview", "ctrl+v"},
    {testsupport::X11Receiver::qt, "receiver-qt", "ctrl+v"},
    {testsupport::X11Receiver::tk, "Receiver.tcl", "ctrl+v"},
    {testsupport::X11Receiver::vte, "Gnome-terminal", "ctrl+shift+v"},
    {testsupport::X11Receiver::xterm, "XTerm", "shift+insert"},
    {testsupport::X11Receiver::chromium, "Chromium", "ctrl+v"},
};

class X11ChordTest : public ::testing::TestWithParam<std::tuple<x11Case, int>>, protected chordSettingsCleared {
 protected:
  testsupport::TempDir outDir_;
  testsupport::X11Desktop x11_;
  ScopedEnv display_{"DISPLAY", x11_.Display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv sway_{"SWAYSOCK", std::nullopt};
};

TEST_P(X11ChordTest, StockReceiversGetTheirOwnChord) {
  const auto& [c, loops] = GetParam();
  testsupport::StartX11Receiver(x11_, c.receiver, outDir_.path(), testsupport::PasteBinding::stock);
  testsupport::BusyLoops load(loops);
  deliverInARow(outDir_.path(), c.wantClass, c.wantChord, {"x11", testsupport::X11ReceiverName(c.receiver), loops});
}

INSTANTIATE_TEST_SUITE_P(Stock, X11ChordTest, ::testing::Combine(::testing::ValuesIn(kX11Cases), ::testing::Values(0, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<x11Case, int>>& p) {
                           std::string name = testsupport::X11ReceiverName(std::get<0>(p.param).receiver);
                           std::erase(name, '-');
                           return name + "_" + std::to_string(std::get<1>(p.param)) + "BusyLoops";
                         });

// The focus moves to another window while the text goes to the clipboard (a user's click, or
// GNOME's half second): the chord is chosen again for the window focused at the press. Tk has
// the focus when the delivery starts (its chord: Ctrl+V); xterm takes it while xsel writes
// the text. xterm must get its own Shift+Insert, with the text in PRIMARY too, and Tk nothing.
// A second read that finds no window (the focus on the root window here; on a loaded machine,
// a read cut off at its limit) says nothing of a move: Tk's chord stands.
TEST(FocusMoveTest, TheChordIsChosenForTheWindowFocusedAtThePress) {
  struct Case {
    std::string name;
    bool toXterm;  // else: to the root window
    std::string wantWindow, wantChord;
  };
  const std::vector<Case> cases = {{"to xterm", true, "XTerm", "shift+insert"},
                                   {"to no window", false, "Receiver.tcl", "ctrl+v"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chordSettingsCleared cleared;
    testsupport::X11Desktop x11;
    ScopedEnv display("DISPLAY", x11.Display());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv sway("SWAYSOCK", std::nullopt);
    testsupport::TempDir xtermOut, tkOut, bin;
    testsupport::StartX11Receiver(x11, testsupport::X11Receiver::xterm, xtermOut.path(),
                                  testsupport::PasteBinding::stock);
    testsupport::StartX11Receiver(x11, testsupport::X11Receiver::tk, tkOut.path(), testsupport::PasteBinding::stock);
    const std::string found =
        c.toXterm ? testsupport::RunCapture({"xdotool", "search", "--class", "XTerm"}, x11.Env())
                  : testsupport::RunCapture({"xdotool", "search", "--maxdepth", "0", ""}, x11.Env());
    const std::string window = found.substr(0, found.find('\n'));
    ASSERT_FALSE(window.empty()) << found;
    // xsel moves the focus, then writes as usual.
    testsupport::WriteFile(bin.Join("xsel"),
                           "#!/bin/sh\n/usr/bin/xdotool windowfocus " + window + "\nexec /usr/bin/xsel \"$@\"\n",
                           0755);
    ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));

    testsupport::LogCapture log;
    const std::string text = "moved focus 你好 🎉";
    EXPECT_EQ(testing::Deliver({{1, text}}).size(), 1u);
    EXPECT_THAT(log.Matching("[agent] paste: focus moved during the clipboard step delivery_id=1 "),
                ::testing::SizeIs(c.toXterm ? 1u : 0u))
        << ::testing::PrintToString(log.Lines());
    const std::vector<std::string> chord = log.Matching("[agent] paste: chord delivery_id=1 ");
    ASSERT_EQ(chord.size(), 1u);
    EXPECT_THAT(chord[0], ::testing::HasSubstr(c.wantWindow));
    EXPECT_THAT(chord[0], ::testing::HasSubstr(" chord=" + c.wantChord + " "));
    if (!c.toXterm) continue;  // the keys went to the root window: nothing to read back
    const std::optional<std::string> got = testsupport::WaitForSubmission(xtermOut.path(), 1);
    ASSERT_TRUE(got.has_value()) << testsupport::ReadFile(xtermOut.Join("events"));
    EXPECT_EQ(*got, text);
    EXPECT_FALSE(std::filesystem::exists(testsupport::SubmissionPath(tkOut.path(), 1)));
  }
}

struct swayCase {
  testsupport::WaylandReceiver receiver;
  std::string wantClass;
  std::string wantChord;
};
void PrintTo(const swayCase& c, std::ostream* os) { *os << testsupport::WaylandReceiverName(c.receiver); }

const swayCase kSwayCases[] = {
    {testsupport::WaylandReceiver::gtkTextView, "receiver-textview", "ctrl+v"},
    {testsupport::WaylandReceiver::qt, "receiver-qt", "ctrl+v"},
    {testsupport::WaylandReceiver::vte, "org.gnome.Terminal", "ctrl+shift+v"},
    {testsupport::WaylandReceiver::foot, "foot", "ctrl+shift+v"},
};

class SwayChordTest : public ::testing::TestWithParam<std::tuple<swayCase, int>>, protected chordSettingsCleared {
 protected:
  void SetUp() override {
    env_ = testing::SetEnv(sway_.WaylandEnv());
    env_.push_back(std::make_unique<ScopedEnv>("SWAYSOCK", sway_.SwaySocket()));
  }

  testsupport::WaylandDesktop sway_;
  ScopedEnv display_{"DISPLAY", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_P(SwayChordTest, StockReceiversGetTheirOwnChord) {
  const auto& [c, loops] = GetParam();
  const std::string outDir = testsupport::StartWaylandReceiver(sway_, c.receiver, testsupport::PasteBinding::stock);
  testsupport::BusyLoops load(loops);
  deliverInARow(outDir, c.wantClass, c.wantChord, {"sway", testsupport::WaylandReceiverName(c.receiver), loops});
}

INSTANTIATE_TEST_SUITE_P(Stock, SwayChordTest,
                         ::testing::Combine(::testing::ValuesIn(kSwayCases), ::testing::Values(0, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<swayCase, int>>& p) {
                           std::string name = testsupport::WaylandReceiverName(std::get<0>(p.param).receiver);
                           std::erase(name, '-');
                           return name + "_" + std::to_string(std::get<1>(p.param)) + "BusyLoops";
                         });

}  // namespace
}  // namespace agent
