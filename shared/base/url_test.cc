#include "shared/base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(ParseURL, SplitsTheParts) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, hostname, port, path, rawQuery, fragment, opaque;
    std::string text;  // String()
  };
  for (const Case& c : {
           Case{"http://www.example.com", "http", "", "", "www.example.com", "www.example.com", "", "", "",
                "", "", "http://www.example.com"},
           Case{"HTTPS://Example.COM:443/x", "https", "", "", "Example.COM:443", "Example.COM", "443", "/x", "",
                "", "", "https://Example.COM:443/x"},
           Case{"http://user:pa%3Ass@host:8080/p?q=1#frag%20x", "http", "user", "pa:ss", "host:8080", "host",
                "8080", "/p", "q=1", "frag x", "", "http://user:pa%3Ass@host:8080/p?q=1#frag%20x"},
           Case{"http://h/file%20one%26two", "http", "", "", "h", "h", "", "/file one&two", "", "", "",
                "http://h/file%20one%26two"},
           Case{"http://h/a b", "http", "", "", "h", "h", "", "/a b", "", "", "", "http://h/a%20b"},
           Case{"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "fe80::1%en0", "8080",
                "/", "", "", "", "http://[fe80::1%25en0]:8080/"},
           Case{"http://[::1]", "http", "", "", "[::1]", "::1", "", "", "", "", "", "http://[::1]"},
           Case{"mailto:a@b.example", "mailto", "", "", "", "", "", "", "", "", "a@b.example",
                "mailto:a@b.example"},
           Case{"localhost:8080", "localhost", "", "", "", "", "", "", "", "", "8080", "localhost:8080"},
           Case{"http:/x", "http", "", "", "", "", "", "/x", "", "", "", "http:/x"},
           Case{"http:///x", "http", "", "", "", "", "", "/x", "", "", "", "http:///x"},
           Case{"http://", "http", "", "", "", "", "", "", "", "", "", "http:"},
           Case{"//h.example/x", "", "", "", "h.example", "h.example", "", "/x", "", "", "", "//h.example/x"},
           Case{"a.example/x?y", "", "", "", "", "", "", "a.example/x", "y", "", "", "a.example/x?y"},
           Case{"", "", "", "", "", "", "", "", "", "", "", ""},
           Case{"http://h/?a=%zz;b", "http", "", "", "h", "h", "", "/", "a=%zz;b", "", "", "http://h/?a=%zz;b"},
           Case{"http://h/p#", "http", "", "", "h", "h", "", "/p", "", "", "", "http://h/p"},
           Case{"http://h:/", "http", "", "", "h:", "h", "", "/", "", "", "", "http://h:/"},
       }) {
    auto [u, err] = base::ParseURL(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.User(), c.user) << c.in;
    EXPECT_EQ(u.Password(), c.password) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    EXPECT_EQ(u.opaque, c.opaque) << c.in;
    EXPECT_EQ(u.String(), c.text) << c.in;
  }
}

TEST(ParseURL, KeepsTheLoneQuestionMarkAndTheUserWithoutPassword) {
  auto [u, err] = base::ParseURL("https://me@h/?");
  ASSERT_FALSE(err);
  EXPECT_TRUE(u.forceQuery);
  EXPECT_TRUE(u.hasUserinfo);
  EXPECT_FALSE(u.hasPassword);
  EXPECT_EQ(u.String(), "https://me@h/?");
  EXPECT_EQ(u.RequestURI(), "/?");
}

TEST(ParseURL, FailsWithTheReason) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
           Case{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
           Case{"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           Case{":8787", R"(parse ":8787": missing protocol scheme)"},
           Case{"127.0.0.1:8787", R"(parse "127.0.0.1:8787": first path segment in URL cannot contain colon)"},
           Case{" http://h", R"(parse " http://h": first path segment in URL cannot contain colon)"},
           Case{"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
           Case{"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
           Case{"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
           Case{"http://h\n", R"(parse "http://h\n": net/url: invalid control character in URL)"},
           Case{"http://h b/", R"(parse "http://h b/": invalid character " " in host name)"},
           Case{"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
           Case{"http://a b@h/", R"(parse "http://***@h/": net/url: invalid userinfo)"},
           Case{"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
       }) {
    auto [u, err] = base::ParseURL(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want);
  }
}

// User names and passwords with the characters that end or escape a part of a URL, for the
// tests of every text made from a URL that may carry them.
std::vector<std::string> urlsWithCredentials(std::string_view scheme, std::string_view hostAndPort) {
  std::vector<std::string> out;
  for (char special : std::string_view("#/?@%:")) {
    const std::string user = std::string("us3r") + special + "x";
    const std::string password = std::string("pa55") + special + "w0rd";
    out.push_back(std::string(scheme) + "://" + user + ":" + password + "@" + std::string(hostAndPort));
    out.push_back(std::string(scheme) + "://us3r:" + password + "@" + std::string(hostAndPort));
    out.push_back(std::string(scheme) + "://" + user + "@" + std::string(hostAndPort));
  }
  out.push_back(std::string(scheme) + "://us3r:pa55%zzw0rd@" + std::string(hostAndPort));
  out.push_back(std::string(scheme) + "://us3r:pa55?x@" + std::string(hostAndPort));
  return out;
}

bool showsCredentials(std::string_view text) {
  return text.find("us3r") != std::string_view::npos || text.find("pa55") != std::string_view::npos ||
         text.find("w0rd") != std::string_view::npos;
}

TEST(ParseURL, FailuresNeverShowCredentials) {
  for (const std::string& in : urlsWithCredentials("http", "proxy.example:3128/p")) {
    auto [u, err] = base::ParseURL(in);
    if (!err) continue;  // some of them are valid URLs
    EXPECT_FALSE(showsCredentials(err.Text())) << err.Text();
    EXPECT_FALSE(showsCredentials(err.Cause().Text())) << err.Cause().Text();
    EXPECT_THAT(err.Text(), testing::StartsWith("parse \"http://***@")) << in;
  }
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"http://alice:hunter2?x@proxy:3128", R"(parse "http://***@proxy:3128": invalid port after host)"},
           // The quoted piece ends the reason: no blank is left at the end.
           Case{"http://alice:hunt%zz@proxy:3128", R"(parse "http://***@proxy:3128": invalid URL escape)"},
           Case{"http://alice@proxy:3128/%zz", R"(parse "http://***@proxy:3128/%zz": invalid URL escape)"},
       }) {
    EXPECT_EQ(base::ParseURL(c.in).err.Text(), c.want) << c.in;
  }
}

TEST(SplitHostPort, GoRulesAndTexts) {
  struct Case {
    std::string in, host, port, err;
  };
  for (const Case& c : {
           Case{"127.0.0.1:8785", "127.0.0.1", "8785", ""}, Case{"[::1]:80", "::1", "80", ""},
           Case{":0", "", "0", ""}, Case{"localhost:http", "localhost", "http", ""},
           Case{"host", "", "", "address host: missing port in address"},
           Case{"::1:80", "", "", "address ::1:80: too many colons in address"},
           Case{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           Case{"[::1]", "", "", "address [::1]: missing port in address"},
           Case{"a[b]:1", "", "", "address a[b]:1: unexpected '[' in address"},
       }) {
    std::string host, port;
    base::Error err = base::SplitHostPort(c.in, host, port);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(URL, RequestURI) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"http://h", "/"}, Case{"http://h/a%2Fb?x=1", "/a%2Fb?x=1"},
                        Case{"https://h/api/terminals/register", "/api/terminals/register"},
                        Case{"http://h/a b", "/a%20b"}}) {
    auto [u, err] = base::ParseURL(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(u.RequestURI(), c.want) << c.in;
  }
}

TEST(Query, ParseDropsBadPairsAndEncodeSortsKeys) {
  const base::QueryValues got = base::ParseQuery("b=2&a=1+1&a=%26&bad=%zz&semi=1;x=2&flag&&=e");
  const base::QueryValues want = {{"a", {"1 1", "&"}}, {"b", {"2"}}, {"flag", {""}}, {"", {"e"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(base::EncodeQuery(got), "=e&a=1+1&a=%26&b=2&flag=");
  EXPECT_EQ(base::EncodeQuery({}), "");
}

TEST(Query, EscapeAndUnescape) {
  EXPECT_EQ(base::QueryEscape("a b/é~-_.*'!"), "a+b%2F%C3%A9~-_.%2A%27%21");
  EXPECT_EQ(base::QueryUnescape("a+b%2f%C3%A9").value, "a b/é");
  EXPECT_EQ(base::QueryUnescape("%g1").err.Text(), R"(invalid URL escape "%g1")");
}

}  // namespace
