/*
 * Checks the JSON string writer against a table of vectors and the record reader against small
 * documents built in place. The reader tests mostly go through one helper that binds a three-field
 * record to its keys, then look at the returned error and at what the record holds. An error
 * converts to true, so a successful decode is asserted as false. Expected error texts are compared
 * in full, byte offsets included.
 */
#include "shared/base/json.h"

#include <gtest/gtest.h>

#include "shared/testsupport/vectors.h"

namespace {

TEST(QuoteJSON, Vectors) {
  const auto rows = testsupport::ReadVectors("json_encode.tsv");
  // Without this an empty table would pass, since the loop would check nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_EQ(base::QuoteJSON(row.fields[0]), row.fields[1]) << "line " << row.line << ": " << row.fields[2];
  }
}

TEST(QuoteJSON, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  base::AppendQuotedJSON(out, "<v>");
  EXPECT_EQ(out, "{\"k\":\"\\u003cv\\u003e\"");
}

struct Record {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
};

// The field list holds pointers into r, so results land directly in the caller's record. The name
// given here is the one the expected texts show, as in Record.count.
base::Error Decode(std::string_view data, Record& r) {
  return base::DecodeJSONRecord(data, "Record", {{"name", &r.name}, {"count", &r.count}, {"flag", &r.flag}});
}

TEST(DecodeJSONRecord, FillsTheFields) {
  Record r;
  ASSERT_FALSE(Decode(R"({"name":"n","count":-12,"flag":true,"other":[{"deep":[null]}]})", r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -12);
  EXPECT_TRUE(r.flag);
}

TEST(DecodeJSONRecord, NullKeepsWhatTheRecordHeld) {
  // Starts from non-default values, so a null that reset a field would show.
  Record r{"before", 5, true};
  ASSERT_FALSE(Decode("null", r));
  ASSERT_FALSE(Decode(R"({"name":null,"count":null,"flag":null})", r));
  EXPECT_EQ(r.name, "before");
  EXPECT_EQ(r.count, 5);
  EXPECT_TRUE(r.flag);
}

// Keys fold like Go's decoder: every code point through upper(lower(r)), so the long s
// (U+017F) matches 's' and the Kelvin sign (U+212A) matches 'k'.
TEST(DecodeJSONRecord, KeysFoldBeyondASCII) {
  struct Fields {
    std::string secret, key;
  } f;
  // The literals are split because a hex escape takes every hex digit that follows: the e and c of
  // ecret, or the E of EY, would otherwise join the byte before them.
  ASSERT_FALSE(base::DecodeJSONRecord("{\"\xc5\xbf" "ecret\":\"a\",\"\xe2\x84\xaa" "EY\":\"b\"}", "Fields",
                                      {{"secret", &f.secret}, {"key", &f.key}}));
  EXPECT_EQ(f.secret, "a");
  EXPECT_EQ(f.key, "b");
}

TEST(DecodeJSONRecord, ErrorTexts) {
  struct Case {
    std::string in, want;
  };
  // Offsets count bytes from zero: in {"flag":tru} the value starts at 8, so the closing brace is
  // at 11.
  for (const Case& c : {
           Case{"", "unexpected end of JSON input"},
           Case{"{\"name\":\"x\"", "unexpected end of JSON input"},
           Case{"{} x", "invalid character 'x' after top-level value (at byte offset 3)"},
           Case{"{\"flag\":tru}", "invalid character '}' in literal true (expecting 'e') (at byte offset 11)"},
           Case{"{\"count\":01}", "invalid character '1' after object key:value pair (at byte offset 10)"},
           Case{"{\"name\":\"a\x01\"}", "invalid character '\\x01' in string literal (at byte offset 10)"},
           Case{"{\"x\":[1 2]}", "invalid character '2' after array element (at byte offset 8)"},
           Case{"\xff", "invalid character '\u00ff' looking for beginning of value (at byte offset 0)"},
           Case{"{\"count\":\"1\"}", "json: cannot unmarshal string into field Record.count of type int64"},
           Case{"{\"count\":1.5}", "json: cannot unmarshal number 1.5 into field Record.count of type int64"},
           Case{"{\"flag\":1}", "json: cannot unmarshal number into field Record.flag of type bool"},
           Case{"[]", "json: cannot unmarshal array into value of type Record"},
           // A syntax error later in the document wins over an earlier type error.
           Case{"{\"count\":\"1\",}", "invalid character '}' looking for beginning of object key string (at byte offset 13)"},
       }) {
    // A fresh record for each case, as a failed decode may leave partial results.
    Record r;
    base::Error err = Decode(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want) << c.in;
  }
}

// Ignored values may nest to any depth; the reader must neither overflow the thread's stack
// nor refuse them.
TEST(DecodeJSONRecord, DeepNestingInIgnoredValues) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string deep = "{\"other\":";
  for (std::size_t i = 0; i < kDepth; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "1";
  // Closes in reverse order, with the same parity test as the opening loop: odd levels are
  // objects, even ones arrays.
  for (std::size_t i = kDepth; i-- > 0;) deep += i % 2 ? "}" : "]";
  deep += ",\"name\":\"after\"}";
  Record r;
  ASSERT_FALSE(Decode(deep, r));
  EXPECT_EQ(r.name, "after");

  std::string unterminated = "{\"other\":" + std::string(kDepth, '[');
  EXPECT_EQ(Decode(unterminated, r).Text(), "unexpected end of JSON input");
  std::string wrongClose = "{\"other\":" + std::string(kDepth, '[') + "}";
  EXPECT_TRUE(Decode(wrongClose, r));
  // Balanced brackets make this valid JSON, so the type error is expected, not a syntax error.
  std::string deepTopLevel(kDepth, '[');
  deepTopLevel += std::string(kDepth, ']');
  EXPECT_EQ(Decode(deepTopLevel, r).Text(), "json: cannot unmarshal array into value of type Record");
}

}  // namespace
