#include "clients/receiver-cli/frames.h"

#include <gtest/gtest.h>

#include <random>

#include "shared/base/utf8.h"
#include "shared/testsupport/vectors.h"

namespace {

TEST(DecodeInboundFrame, Vectors) {
  const auto rows = testsupport::ReadVectors("json_frame.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto& f = row.fields;  // payload, result, type, delivery_id, body, note
    auto [frame, err] = agent::decodeInboundFrame(f[0]);
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + f[5]);
    if (f[1] == "ERROR") {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(frame.Type, f[2]);
    EXPECT_EQ(std::to_string(frame.DeliveryID), f[3]);
    EXPECT_EQ(frame.Body, f[4]);
  }
}

TEST(EncodeFrames, Vectors) {
  int checked = 0;
  for (const auto& row : testsupport::ReadVectors("json_records.tsv")) {
    const auto& f = row.fields;  // record, f1..f4, expected, note
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + f[6]);
    if (f[0] == "ping") {
      EXPECT_EQ(agent::encodePingFrame(), f[5]);
      EXPECT_EQ(agent::encodePingFrame().size(), 16u);
    } else if (f[0] == "ack") {
      EXPECT_EQ(agent::encodeAckFrame(std::stoll(f[1]), f[2], f[3] == "true"), f[5]);
    } else {
      continue;
    }
    ++checked;
  }
  EXPECT_GT(checked, 1);
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (base::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// The fuzz target's checks, run over a fixed-seed stream of mutated frames so that every
// build (and the sanitizer build in CI) exercises the decoder on hostile input.
TEST(DecodeInboundFrame, SurvivesMutatedInput) {
  std::vector<std::string> seeds;
  for (const auto& row : testsupport::ReadVectors("json_frame.tsv")) seeds.push_back(row.fields[0]);
  ASSERT_FALSE(seeds.empty());
  static const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null",
                                        "true", "-", "0", "1e5", ".", " ", "\xff", "\xe2\x80", "\"type\"",
                                        "\"delivery_id\"", "\"body\"", "9223372036854775808"};
  std::mt19937_64 rng(20240229);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int decoded = 0, rejected = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0:  // overwrite a byte
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
          break;
        case 1:  // insert a token
          s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
          break;
        case 2:  // erase a range
          if (!s.empty()) {
            const std::size_t at = pick(s.size());
            s.erase(at, 1 + pick(s.size() - at));
          }
          break;
        case 3:  // duplicate a range
          if (!s.empty()) {
            const std::size_t at = pick(s.size());
            s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(s.size() - at)));
          }
          break;
        default:  // splice with another seed
          s = s.substr(0, pick(s.size() + 1)) + seeds[pick(seeds.size())];
      }
    }
    auto [frame, err] = agent::decodeInboundFrame(s);
    // JSON white space around the value never changes the outcome.
    auto [padded, perr] = agent::decodeInboundFrame(" \t" + s + "\r\n");
    ASSERT_EQ(static_cast<bool>(err), static_cast<bool>(perr)) << s;
    if (err) {
      ++rejected;
      continue;
    }
    ++decoded;
    ASSERT_TRUE(ValidUTF8(frame.Type)) << s;
    ASSERT_TRUE(ValidUTF8(frame.Body)) << s;
    ASSERT_EQ(frame.Type, padded.Type);
    ASSERT_EQ(frame.DeliveryID, padded.DeliveryID);
    ASSERT_EQ(frame.Body, padded.Body);
  }
  // Both outcomes must be well represented for the run to mean anything.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(rejected, 1000);
}

}  // namespace
