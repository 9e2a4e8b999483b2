/*
 * Pins the output of the formatting functions to exact strings, since log lines and error texts
 * are built from them. Durations are compared with rows of a vector file; the other tests carry
 * their cases inline.
 */
#include "shared/base/format.h"

#include <gtest/gtest.h>

#include "shared/testsupport/vectors.h"

namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheVectors) {
  for (const auto& row : testsupport::ReadVectors("duration.tsv")) {
    // The first field is a count of nanoseconds, the second the expected text.
    const base::Duration d(std::stoll(row.fields[0]));
    EXPECT_EQ(base::FormatDuration(d), row.fields[1]) << "line " << row.line;
  }
}

TEST(Sprintf, Verbs) {
  const base::Error err = base::Error::Make("boom");
  const std::vector<std::string> argv = {"key", "--clearmodifiers", "ctrl+shift+v"};
  struct Case {
    std::string got, want;
  };
  for (const Case& c : {
           Case{base::Sprintf("id=%d", std::int64_t{-42}), "id=-42"},
           Case{base::Sprintf("%s|%v", std::string("a b"), err), "a b|boom"},
           Case{base::Sprintf("%v %v", true, false), "true false"},
           Case{base::Sprintf("(%s) %v", 5s, 1500ms), "(5s) 1.5s"},
           Case{base::Sprintf("argv=%v", argv), "argv=[key --clearmodifiers ctrl+shift+v]"},
           Case{base::Sprintf("%q", std::string("x\"\\\t\x01\x7f")), "\"x\\\"\\\\\\t\\x01\\x7f\""},
           Case{base::Sprintf("100%%"), "100%"},
           Case{base::Sprintf("%d"), "%!d(MISSING)"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Quote, UnicodePrintability) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"héllo 你好 🎉", "\"héllo 你好 🎉\""},
           Case{"\xff", "\"\\xff\""},
           Case{"\xe4\xbd", "\"\\xe4\\xbd\""},
           Case{"\u00ad", "\"\\u00ad\""},
           Case{"\u2028", "\"\\u2028\""},
           Case{"\U000e0001", "\"\\U000e0001\""},
           Case{"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
           Case{"\ufffd", "\"\ufffd\""},
       }) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
  }
}

TEST(Errorf, KeepsTheWrappedCause) {
  const base::Error cause = base::Error::Make("exit status 1", base::Kind::exited);
  // The empty last operand still uses up its %s, which leaves the trailing ": " in the text.
  const base::Error err = base::Errorf("%s: %w: %s", "wl-copy", cause, "");
  EXPECT_EQ(err.Text(), "wl-copy: exit status 1: ");
  EXPECT_TRUE(base::Is(err, base::Kind::exited));
  EXPECT_FALSE(base::Is(err, base::Kind::killed));
  // Equality compares node pointers, so this shows that the very same cause is kept, not a copy
  // with equal text.
  EXPECT_EQ(err.Cause(), cause);
}

TEST(RuneCount, CountsInvalidBytesOneEach) {
  EXPECT_EQ(base::RuneCount("héllo"), 5u);
  // The bytes ff and fe never occur in UTF-8, so they add two to the one for "a".
  EXPECT_EQ(base::RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(base::RuneCount("你好🎉"), 3u);
}

TEST(Sprintln, JoinsWithBlanks) { EXPECT_EQ(base::Sprintln("ws url:", base::Error::Make("x")), "ws url: x\n"); }

}  // namespace
