/*
 * Checks isLoopbackHost against a table of Host values, each paired with the name the endpoint was
 * told to listen on and the expected verdict.
 */
#include "clients/receiver-cli/status_http.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(IsLoopbackHost, NamesAndAddressesOfThisMachineOnly) {
  struct Case {
    std::string host, listenName;
    bool want;
  };
  for (const Case& c : {
           Case{"localhost", "", true}, Case{"LOCALHOST:1", "", true}, Case{"localhost:", "", true},
           Case{"127.0.0.1", "", true}, Case{"127.255.255.254:65535", "", true}, Case{"[::1]", "", true},
           Case{"[0:0:0:0:0:0:0:1]:8785", "", true}, Case{"[::ffff:127.0.0.1]:8785", "", true},
           Case{"desk:8785", "desk", true}, Case{"DESK", "desk", true}, Case{"127.0.0.1", "127.0.0.1", true},
           Case{"desk:8785", "", false}, Case{"other:8785", "desk", false}, Case{"", "", false},
           Case{":8785", "", false}, Case{"localhost:x", "", false}, Case{"localhost.", "", false},
           Case{"128.0.0.1", "", false}, Case{"127.1", "", false}, Case{"0x7f.0.0.1", "", false},
           Case{"::1", "", false}, Case{"[::1", "", false}, Case{"[::2]", "", false},
           Case{"[::ffff:10.0.0.1]", "", false}, Case{"[127.0.0.1]", "", false},
           Case{"localhost:8785@rebind.example", "", false},
       }) {
    // EXPECT lets the loop go on after a mismatch, so the message has to name the pair.
    EXPECT_EQ(isLoopbackHost(c.host, c.listenName), c.want) << c.host << " listening on " << c.listenName;
  }
}

}  // namespace
}  // namespace agent
