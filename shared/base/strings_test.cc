#include "shared/base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "shared/base/error.h"

namespace {

TEST(HexValue, DigitsOfBothCasesAndNothingElse) {
  struct Case {
    char c;
    int want;
  };
  for (const Case& c : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10}, Case{'F', 15},
                        Case{'g', -1}, Case{'G', -1}, Case{'/', -1}, Case{':', -1}, Case{'@', -1}, Case{'`', -1},
                        Case{'\0', -1}, Case{'\xff', -1}}) {
    EXPECT_EQ(base::HexValue(c.c), c.want) << static_cast<int>(static_cast<unsigned char>(c.c));
  }
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(base::HexValue(base::kLowerHexDigits[v]), v);
    EXPECT_EQ(base::HexValue(base::kUpperHexDigits[v]), v);
  }
}

TEST(LowerFirstLetter, OnlyAWordThatIsNoAcronym) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"Connection refused", "connection refused"}, Case{"EOF", "EOF"},
                        Case{"RFS specific error", "RFS specific error"}, Case{"A", "a"}, Case{"", ""},
                        Case{"already lower", "already lower"}, Case{"1 Thing", "1 Thing"},
                        Case{"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"}}) {
    EXPECT_EQ(base::LowerFirstLetter(c.in), c.want) << c.in;
  }
  EXPECT_EQ(base::OSErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::OSErrorText(EACCES), "permission denied");
}

}  // namespace
