/*
 * Checks the environment helpers against tables of inputs and expected results, together with the
 * Unicode handling of TrimSpace and ToLower, which the settings build on. The variables are set
 * through ScopedEnv before each read, as the helpers look at the environment on every call.
 */
#include "shared/base/env.h"

#include <gtest/gtest.h>

#include "shared/base/strings.h"
#include "shared/testsupport/testsupport.h"

namespace {

TEST(ParseInt64, AcceptsOnlyPlainSignedDecimals) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // Both ends of int64 are accepted. 9223372036854775808, one past the top, gets through the digit
  // loop because that works with negative numbers, and is refused only when the sign is applied.
  for (const Case& c : {
           Case{"250", 250}, Case{"+7", 7}, Case{"-5", -5}, Case{"-0", 0}, Case{"000", 0},
           Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
           Case{"9223372036854775808", std::nullopt}, Case{"1.5", std::nullopt},
           Case{"abc", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
           Case{"1 000", std::nullopt}, Case{"1_000", std::nullopt}, Case{"10ms", std::nullopt},
       }) {
    EXPECT_EQ(base::ParseInt64(c.in), c.want) << c.in;
  }
}

TEST(Setting, TrimsAndLowerCases) {
  testsupport::ScopedEnv e("FERRYPAD_TEST_WORD", " \tXDoTool \n");
  EXPECT_EQ(base::Setting("FERRYPAD_TEST_WORD"), "XDoTool");
  EXPECT_EQ(base::SettingWord("FERRYPAD_TEST_WORD"), "xdotool");
  EXPECT_EQ(base::Getenv("FERRYPAD_TEST_WORD"), " \tXDoTool \n");
}

TEST(MillisecondSetting, TrimmedNonNegativeIntegersCutAtTheLimit) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::chrono::nanoseconds> want;
  };
  // With a limit of 1000 ms, 5000 comes back as 1000, and so does the largest int64, which would
  // overflow if turned into nanoseconds first. Zero is a value of its own, not nullopt.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"  ", std::nullopt}, Case{" 250 ", milliseconds(250)},
                        Case{"0", milliseconds(0)}, Case{"-1", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"5000", milliseconds(1000)}, Case{"9223372036854775807", milliseconds(1000)}}) {
    testsupport::ScopedEnv e("FERRYPAD_TEST_MS", c.value);
    EXPECT_EQ(base::MillisecondSetting("FERRYPAD_TEST_MS", milliseconds(1000)), c.want) << c.value.value_or("(unset)");
  }
}

TEST(TrimSpace, UnicodeSpaces) {
  EXPECT_EQ(base::TrimSpace("\u00a0\u3000 x y\u2029\n"), "x y");
  // A byte that is not valid UTF-8 must survive while the blank after it goes.
  EXPECT_EQ(base::TrimSpace("\xff "), "\xff");
  // U+212A, the Kelvin sign, lower-cases to a plain ASCII k.
  EXPECT_EQ(base::ToLower("KDE:\u212a"), "kde:k");
}

}  // namespace
