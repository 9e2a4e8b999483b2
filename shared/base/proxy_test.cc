#include "shared/base/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "shared/testsupport/testsupport.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs ProxyForURL with exactly the given proxy variables set; "" = direct, else the proxy
// URL's text, or "error: <text>".
std::string Choose(const Env& env, const std::string& target) {
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    scoped.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
  }
  for (const auto& [name, value] : env) scoped.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  auto [u, err] = base::ParseURL(target);
  if (err) return "bad target";
  auto [proxy, perr] = base::ProxyForURL(u);
  if (perr) return "error: " + perr.Text();
  return proxy ? proxy->String() : "";
}

TEST(ProxyForURL, FollowsTheVariables) {
  struct Case {
    Env env;
    std::string target, want;
  };
  const std::string p = "http://proxy.example:3128";
  for (const Case& c : {
           Case{{}, "https://h", ""},
           Case{{{"HTTPS_PROXY", p}}, "https://h", p},
           Case{{{"HTTPS_PROXY", p}}, "wss://h/api/agent/ws", p},
           Case{{{"https_proxy", p}}, "wss://h", p},
           Case{{{"HTTPS_PROXY", p}}, "http://h", ""},
           Case{{{"HTTPS_PROXY", p}}, "ws://h", ""},
           Case{{{"HTTP_PROXY", p}}, "ws://h", p},
           Case{{{"http_proxy", p}}, "http://h", p},
           Case{{{"HTTP_PROXY", p}}, "https://h", ""},
           Case{{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "https://h", "http://upper:1"},
           Case{{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "https://h", "http://lower:2"},
           Case{{{"HTTPS_PROXY", "proxy.example:3128"}}, "https://h", p},
           Case{{{"HTTPS_PROXY", "https://proxy.example"}}, "https://h", "https://proxy.example"},
           Case{{{"HTTPS_PROXY", p}}, "ftp://h", ""},
       }) {
    EXPECT_EQ(Choose(c.env, c.target), c.want) << c.target;
  }
}

TEST(ProxyForURL, LoopbackIsAlwaysDirect) {
  const Env env = {{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}};
  for (const std::string target : {"https://localhost", "ws://LOCALHOST:8787", "http://127.0.0.1:8787",
                                   "https://127.1.2.3", "https://[::1]:8443", "https://[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(Choose(env, target), "") << target;
  }
  EXPECT_EQ(Choose(env, "https://128.0.0.1"), "http://p:1");
  EXPECT_EQ(Choose(env, "https://localhost.example"), "http://p:1");
}

TEST(ProxyForURL, NoProxyExclusions) {
  struct Case {
    std::string noProxy, target;
    bool direct;
  };
  for (const Case& c : {
           Case{"example.com", "https://example.com", true},
           Case{"example.com", "https://a.b.example.com", true},
           Case{"example.com", "https://badexample.com", false},
           Case{".example.com", "https://example.com", false},
           Case{".example.com", "https://a.example.com", true},
           Case{"*.example.com", "https://a.example.com", true},
           Case{"*.example.com", "https://example.com", false},
           Case{"example.com:8443", "https://example.com:8443", true},
           Case{"example.com:8443", "https://example.com", false},
           Case{"example.com:443", "wss://example.com", true},
           Case{"10.0.0.0/8", "https://10.1.2.3", true},
           Case{"10.0.0.0/8", "https://11.0.0.1", false},
           Case{"2001:db8::/32", "https://[2001:db8::5]", true},
           Case{"192.168.1.5", "https://192.168.1.5:9000", true},
           Case{"192.168.1.5:9000", "https://192.168.1.5", false},
           Case{"[2001:db8::1]:443", "https://[2001:db8::1]", true},
           Case{"*", "https://anything.example", true},
           Case{"  Other.example , EXAMPLE.com ", "https://Example.COM", true},
           Case{",,", "https://h", false},
       }) {
    const Env env = {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.noProxy}};
    EXPECT_EQ(Choose(env, c.target), c.direct ? "" : "http://p:1") << c.noProxy << " " << c.target;
  }
  EXPECT_EQ(Choose({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "h"}}, "https://h"), "");
  EXPECT_EQ(Choose({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "h"}}, "https://h"),
            "http://p:1");
}

TEST(ProxyForURL, CredentialsStayInTheURLAndOutOfErrors) {
  testsupport::ScopedEnv none("NO_PROXY", std::nullopt);
  testsupport::ScopedEnv lower("no_proxy", std::nullopt);
  {
    testsupport::ScopedEnv e("HTTPS_PROXY", "http://user:p%40ss@proxy.example:3128");
    auto [proxy, err] = base::ProxyForURL(base::ParseURL("https://h").value);
    ASSERT_FALSE(err);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->User(), "user");
    EXPECT_EQ(proxy->Password(), "p@ss");
    EXPECT_EQ(proxy->host, "proxy.example:3128");
  }
  struct Case {
    std::string value, want;
  };
  for (const Case& c : {
           Case{"http://user:secret@p:abc", R"(invalid proxy address in HTTPS_PROXY: invalid port after host)"},
           Case{"socks5://user:secret@p:1080", R"(invalid proxy address in HTTPS_PROXY: unsupported proxy scheme "socks5")"},
           Case{"http://", "invalid proxy address in HTTPS_PROXY: no host"},
       }) {
    testsupport::ScopedEnv e("HTTPS_PROXY", c.value);
    auto [proxy, err] = base::ProxyForURL(base::ParseURL("https://h").value);
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(ProxyForURL, NoPartOfMisreadCredentialsReachesTheError) {
  testsupport::ScopedEnv none("NO_PROXY", std::nullopt);
  testsupport::ScopedEnv lower("no_proxy", std::nullopt);
  for (char special : std::string_view("#/?@%:")) {
    for (const std::string& value : {std::string("http://us3r") + special + "x:pa55" + special + "w0rd@proxy.example:3128",
                                     std::string("http://us3r:pa55") + special + "w0rd@proxy.example:3128",
                                     std::string("http://us3r:1234") + special + "w0rd@proxy.example:3128",
                                     std::string("us3r:pa55") + special + "w0rd@proxy.example:3128"}) {
      testsupport::ScopedEnv e("HTTP_PROXY", value);
      auto [proxy, err] = base::ProxyForURL(base::ParseURL("ws://paste.example/api").value);
      if (!err) {
        // Only an '@' or ':' inside the password parses; then the credentials are whole.
        ASSERT_TRUE(proxy) << value;
        EXPECT_EQ(proxy->Hostname(), "proxy.example") << value;
        continue;
      }
      EXPECT_THAT(err.Text(), testing::StartsWith("invalid proxy address in HTTP_PROXY: ")) << value;
      for (const char* part : {"us3r", "pa55", "w0rd", "1234"}) {
        EXPECT_THAT(err.Text(), testing::Not(testing::HasSubstr(part))) << value;
      }
    }
  }
  testsupport::ScopedEnv e("HTTP_PROXY", "http://alice:hunter2?x@proxy:3128");
  auto [proxy, err] = base::ProxyForURL(base::ParseURL("ws://paste.example/api").value);
  EXPECT_EQ(err.Text(), "invalid proxy address in HTTP_PROXY: invalid port after host");
}

}  // namespace
