#include "shared/config/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

namespace config {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::RawHTTPServer;
using testsupport::RawResponse;

struct parsedRequest {
  std::string requestLine;
  std::vector<std::string> headers;
  std::string body;
};

parsedRequest parse(const std::string& raw) {
  parsedRequest r;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  r.body = raw.substr(headEnd + 4);
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end - start);
    if (first) {
      r.requestLine = line;
    } else {
      r.headers.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return r;
}

// The proxy variables of the developer's or CI's shell must not reach these loopback tests.
class EnrollTest : public testing::Test {
 protected:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> v;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
      v.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    }
    return v;
  }();
  net::TLSContext tls_;
};

TEST_F(EnrollTest, PostsTheCompactBodyToTheRegistrationRoute) {
  struct Case {
    std::string baseSuffix;
    std::string code;
    std::string wantBody;
  };
  const Case cases[] = {
      {"", "ABCD-1234", R"({"code":"ABCD-1234","secret":"s3cr\"et","terminal_id":"3f1c-id"})"},
      {"/", "a<b>&c", R"({"code":"a\u003cb\u003e\u0026c","secret":"s3cr\"et","terminal_id":"3f1c-id"})"},
      {"///", "", R"({"code":"","secret":"s3cr\"et","terminal_id":"3f1c-id"})"},
  };
  for (const Case& c : cases) {
    RawHTTPServer server({RawResponse("HTTP/1.1 201 Created", {}, "{}")});
    base::Error err = registerTerminal(server.URL() + c.baseSuffix, c.code, "3f1c-id", "s3cr\"et", tls_);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(server.Requests().size(), 1u) << c.baseSuffix;
    parsedRequest r = parse(server.Requests()[0]);
    EXPECT_EQ(r.requestLine, "POST /api/terminals/register HTTP/1.1") << c.baseSuffix;
    EXPECT_THAT(r.headers, testing::Contains("Host: 127.0.0.1:" + std::to_string(server.Port())));
    EXPECT_THAT(r.headers, testing::Contains("Content-Type: application/json"));
    EXPECT_THAT(r.headers, testing::Contains("Content-Length: " + std::to_string(c.wantBody.size())));
    EXPECT_THAT(r.headers, Not(testing::Contains(testing::StartsWith("Expect"))));
    EXPECT_THAT(r.headers, Not(testing::Contains(testing::StartsWith("Transfer-Encoding"))));
    EXPECT_EQ(r.body, c.wantBody);
  }
}

TEST_F(EnrollTest, EveryStatusButCreatedIsAnErrorWithStatusAndBodyAsReceived) {
  struct Case {
    std::string response;
    std::optional<std::string> wantErr;  // nullopt: success
  };
  const Case cases[] = {
      {RawResponse("HTTP/1.1 201 Created", {}, "ignored"), std::nullopt},
      {RawResponse("HTTP/1.1 200 OK", {}, "fine"), "200 OK: fine"},
      {RawResponse("HTTP/1.1 500 Internal Server Error", {}, ""), "500 Internal Server Error: "},
      {RawResponse("HTTP/1.1 409 Conflict", {"Content-Type: application/json"}, "{\"error\":\"terminal already exists\"}\n"),
       "409 Conflict: {\"error\":\"terminal already exists\"}\n"},
      {RawResponse("HTTP/1.1 409 Terminal Already Exists", {}, ""), "409 Terminal Already Exists: "},
      {RawResponse("HTTP/1.1 400 Bad Request", {}, "  two\r\nlines  "), "400 Bad Request:   two\r\nlines  "},
      // A body that ends with the connection, and a chunked one.
      {"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\nno code", "403 Forbidden: no code"},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "404 Not Found: abcde"},
      // An interim answer comes before the real one.
      {"HTTP/1.1 100 Continue\r\n\r\n" + RawResponse("HTTP/1.1 410 Gone", {}, "old"), "410 Gone: old"},
  };
  for (const Case& c : cases) {
    RawHTTPServer server({c.response});
    base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
    if (c.wantErr) {
      EXPECT_EQ(err.Text(), *c.wantErr);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST_F(EnrollTest, BodyCutShortStillCounts) {
  // The server promises 100 bytes and closes after 7: what was read is the error's body.
  RawHTTPServer server({"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial"});
  base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
  EXPECT_EQ(err.Text(), "502 Bad Gateway: partial");
}

TEST_F(EnrollTest, RedirectsKeepThePostOnlyFor307And308) {
  struct Case {
    int status;
    bool keepsPost;
  };
  for (const Case& c : {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    const std::string statusLine = "HTTP/1.1 " + std::to_string(c.status) + " Moved";
    RawHTTPServer server({RawResponse(statusLine, {"Location: /v2/register?x=1"}, "moved"),
                          RawResponse("HTTP/1.1 201 Created", {}, "")});
    base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
    EXPECT_FALSE(err) << c.status << ": " << err.Text();
    ASSERT_EQ(server.Requests().size(), 2u) << c.status;
    parsedRequest first = parse(server.Requests()[0]);
    parsedRequest second = parse(server.Requests()[1]);
    if (c.keepsPost) {
      EXPECT_EQ(second.requestLine, "POST /v2/register?x=1 HTTP/1.1") << c.status;
      EXPECT_EQ(second.body, first.body) << c.status;
      EXPECT_THAT(second.headers, testing::Contains("Content-Length: " + std::to_string(first.body.size())));
    } else {
      EXPECT_EQ(second.requestLine, "GET /v2/register?x=1 HTTP/1.1") << c.status;
      EXPECT_EQ(second.body, "") << c.status;
      EXPECT_THAT(second.headers, Not(testing::Contains(testing::StartsWith("Content-Length"))));
    }
  }
}

TEST_F(EnrollTest, StopsAfterTenRedirects) {
  RawHTTPServer server([](const std::string&, int index) {
    return RawResponse("HTTP/1.1 302 Found", {"Location: /hop" + std::to_string(index + 1)}, "");
  });
  base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
  EXPECT_EQ(server.Requests().size(), 11u);
  EXPECT_EQ(err.Text(), "Post \"" + server.URL() + "/hop11\": stopped after 10 redirects");
}

TEST_F(EnrollTest, ARedirectWithoutLocationIsTheAnswer) {
  RawHTTPServer server({RawResponse("HTTP/1.1 302 Found", {}, "nowhere")});
  EXPECT_EQ(registerTerminal(server.URL(), "code", "id", "secret", tls_).Text(), "302 Found: nowhere");
}

TEST_F(EnrollTest, ARefusedConnectionNamesTheURLAndTheCause) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  base::Error err = registerTerminal(base, "code", "id", "secret", tls_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Post \"" + base + "/api/terminals/register\": "));
  EXPECT_THAT(err.Text(), HasSubstr("connection refused"));
}

TEST_F(EnrollTest, OnlyHTTPAndHTTPSAreSpoken) {
  struct Case {
    std::string base;
    std::string want;
  };
  for (const Case& c : {
           Case{"ftp://files.example", "Post \"ftp://files.example/api/terminals/register\": unsupported protocol scheme \"ftp\""},
           Case{"", "Post \"/api/terminals/register\": unsupported protocol scheme \"\""},
           Case{"file:///etc", "Post \"file:///etc/api/terminals/register\": unsupported protocol scheme \"file\""},
       }) {
    EXPECT_EQ(registerTerminal(c.base, "code", "id", "secret", tls_).Text(), c.want);
  }
}

TEST_F(EnrollTest, ARedirectToAnotherSchemeIsRefused) {
  RawHTTPServer server({RawResponse("HTTP/1.1 307 Temporary Redirect", {"Location: ftp://files.example/x"}, "")});
  EXPECT_EQ(registerTerminal(server.URL(), "code", "id", "secret", tls_).Text(),
            "Post \"ftp://files.example/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(EnrollTest, APasswordInTheURLIsNotShown) {
  const std::string port = std::to_string(testsupport::UnusedLoopbackPort());
  base::Error err = registerTerminal("http://user:hunter2@127.0.0.1:" + port, "code", "id", "secret", tls_);
  EXPECT_THAT(err.Text(), StartsWith("Post \"http://user:xxxxx@127.0.0.1:" + port + "/api/terminals/register\": "));
  EXPECT_THAT(err.Text(), Not(HasSubstr("hunter2")));
}

TEST_F(EnrollTest, TheProxyIsOursNotTheClientLibrarys) {
  // libcurl would read http_proxy itself and send a loopback request to it; the agent's own
  // choice keeps loopback direct.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  testsupport::ScopedEnv proxy("http_proxy", deadProxy);
  RawHTTPServer server({RawResponse("HTTP/1.1 201 Created", {}, "")});
  base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(EnrollTest, AServerBehindTheProxyIsReachedThroughIt) {
  RawHTTPServer proxy({RawResponse("HTTP/1.1 201 Created", {}, "")});
  testsupport::ScopedEnv env("HTTP_PROXY", proxy.URL());
  base::Error err = registerTerminal("http://paste.example.invalid/", "code", "id", "secret", tls_);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(parse(proxy.Requests()[0]).requestLine,
            "POST http://paste.example.invalid/api/terminals/register HTTP/1.1");
}

TEST_F(EnrollTest, ARepeatedPostGoesNowhereElse) {
  struct Case {
    int status;
    bool refused;
  };
  for (const Case& c : {Case{307, true}, Case{308, true}, Case{302, false}}) {
    RawHTTPServer other({RawResponse("HTTP/1.1 201 Created", {}, "")});
    // localhost is another host name for the same machine.
    const std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/register";
    RawHTTPServer server({RawResponse("HTTP/1.1 " + std::to_string(c.status) + " Moved", {"Location: " + elsewhere}, "")});
    base::Error err = registerTerminal(server.URL(), "code", "id", "secret", tls_);
    if (c.refused) {
      EXPECT_EQ(err.Text(), "Post \"" + server.URL() + "/api/terminals/register\": refusing the redirect to \"" +
                                elsewhere +
                                "\": it would send the enrolment code and the terminal secret to another host")
          << c.status;
      EXPECT_THAT(other.Requests(), testing::IsEmpty()) << c.status;
    } else {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_EQ(other.Requests().size(), 1u);
      EXPECT_THAT(other.Requests()[0], Not(HasSubstr("secret")));
    }
  }
}

TEST(EnrollRedirect, ARepeatedPostStaysOnItsHostAndOnTLS) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  for (const Case& c : {Case{"https://paste.example/a", "https://PASTE.example:8443/b", true},
                        Case{"http://paste.example/a", "https://paste.example/b", true},
                        Case{"https://paste.example/a", "http://paste.example/b", false},
                        Case{"https://paste.example/a", "https://evil.example/b", false},
                        Case{"http://paste.example/a", "http://paste.example.evil/b", false}}) {
    base::Error err = RepeatedPostRefusal(base::ParseURL(c.from).value, base::ParseURL(c.to).value);
    EXPECT_EQ(!err, c.allowed) << c.from << " -> " << c.to << ": " << err.Text();
  }
}

TEST_F(EnrollTest, OnlyTheStartOfALongBodyIsKept) {
  const std::string body(200 * 1024, 'e');
  RawHTTPServer server({RawResponse("HTTP/1.1 400 Bad Request", {}, body)});
  EXPECT_EQ(registerTerminal(server.URL(), "code", "id", "secret", tls_).Text(),
            "400 Bad Request: " + body.substr(0, 64 * 1024));
}

TEST_F(EnrollTest, OverlongFieldsFailTheRequestInsteadOfThrowing) {
  const std::string huge(70000, 'p');
  RawHTTPServer proxy({RawResponse("HTTP/1.1 201 Created", {}, "")});
  {
    testsupport::ScopedEnv env("HTTP_PROXY", "http://user:" + huge + "@127.0.0.1:" + std::to_string(proxy.Port()));
    base::Error err = registerTerminal("http://paste.example.invalid", "code", "id", "secret", tls_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith("Post \"http://paste.example.invalid/api/terminals/register\": "));
    EXPECT_THAT(err.Text(), Not(HasSubstr(huge.substr(0, 100))));
  }
  {
    testsupport::ScopedEnv env("HTTP_PROXY", proxy.URL());
    base::Error err = registerTerminal("http://" + std::string(70000, 'h') + ".invalid", "code", "id", "secret", tls_);
    EXPECT_TRUE(err);
  }
  EXPECT_THAT(proxy.Requests(), testing::IsEmpty());
}

class EnrollStepTest : public EnrollTest {
 protected:
  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
};

TEST_F(EnrollStepTest, OutcomeDependsOnStatusTextAndRegistered) {
  struct Case {
    std::string name;
    std::string response;
    bool registered;
    std::optional<std::string> wantFatal;
    bool wantRegistered;
    bool wantSaved;
    std::string wantLog;
  };
  const std::string skip = "register: 终端已存在于此服务端，跳过";
  const Case cases[] = {
      {"created", RawResponse("HTTP/1.1 201 Created", {}, ""), false, std::nullopt, true, true,
       "registered terminal term-1"},
      {"created again", RawResponse("HTTP/1.1 201 Created", {}, ""), true, std::nullopt, true, true,
       "registered terminal term-1"},
      {"exists in body", RawResponse("HTTP/1.1 409 Conflict", {}, "Terminal ALREADY Exists"), true, std::nullopt,
       true, false, skip},
      {"exists in reason", RawResponse("HTTP/1.1 409 Already Exists", {}, ""), true, std::nullopt, true, false, skip},
      {"exists but not registered", RawResponse("HTTP/1.1 409 Conflict", {}, "already exists"), false,
       "register: 409 Conflict: already exists", false, false, ""},
      {"server error", RawResponse("HTTP/1.1 500 Internal Server Error", {}, ""), true,
       "register: 500 Internal Server Error: ", true, false, ""},
      {"ok is not created", RawResponse("HTTP/1.1 200 OK", {}, "{}"), false, "register: 200 OK: {}", false, false, ""},
  };
  for (const Case& c : cases) {
    RawHTTPServer server({c.response});
    agentConfig cfg{server.URL(), "term-1", "secret-1", c.registered};
    const std::string path = dir_.Join(c.name + ".json");
    log_.Clear();
    std::optional<std::string> fatal = EnrollStep(cfg, path, "CODE", tls_);
    EXPECT_EQ(fatal, c.wantFatal) << c.name;
    EXPECT_EQ(cfg.Registered, c.wantRegistered) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.wantSaved) << c.name;
    if (c.wantLog.empty()) {
      EXPECT_THAT(log_.Lines(), testing::IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(log_.Lines(), testing::ElementsAre(c.wantLog)) << c.name;
    }
    if (c.wantSaved) {
      EXPECT_EQ(testsupport::ReadFile(path), EncodeConfig(cfg)) << c.name;
    }
  }
}

TEST_F(EnrollStepTest, ASaveFailureAfterEnrolmentIsFatal) {
  RawHTTPServer server({RawResponse("HTTP/1.1 201 Created", {}, "")});
  testsupport::WriteFile(dir_.Join("file"), "not a directory");
  agentConfig cfg{server.URL(), "term-1", "secret-1", false};
  std::optional<std::string> fatal = EnrollStep(cfg, dir_.Join("file/agent.json"), "CODE", tls_);
  ASSERT_TRUE(fatal);
  EXPECT_THAT(*fatal, StartsWith("save config: "));
  EXPECT_THAT(log_.Lines(), testing::IsEmpty());
}

}  // namespace
}  // namespace config
