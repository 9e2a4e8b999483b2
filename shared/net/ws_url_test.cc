#include "shared/net/ws_url.h"

#include <gtest/gtest.h>

#include "shared/testsupport/vectors.h"

namespace {

TEST(WsURL, Vectors) {
  const auto rows = testsupport::ReadVectors("url_wsurl.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto& f = row.fields;  // base_url, terminal_id, expected, error_text, note
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + f[4]);
    auto [url, err] = net::wsURL(f[0], f[1]);
    if (f[2] != "ERROR") {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(url, f[2]);
    } else if (f[3].starts_with("(parse failure)")) {
      // The parser's own wording is free; it must fail, and not as a scheme refusal.
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Text().starts_with("unsupported scheme")) << err.Text();
      EXPECT_TRUE(err.Text().starts_with("parse ")) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), f[3]);
    }
  }
}

}  // namespace
