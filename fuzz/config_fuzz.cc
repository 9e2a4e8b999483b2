// Fuzz target for the identity file (agent.json): its content is whatever is on disk, written
// by this program, by hand or by anything else that can write there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/base/strings.h"
#include "shared/base/utf8.h"
#include "shared/config/config.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

constexpr const char* kDefaultServer = "https://paste.example/";

bool same(const config::agentConfig& a, const config::agentConfig& b) {
  return a.ServerURL == b.ServerURL && a.TerminalID == b.TerminalID && a.Secret == b.Secret &&
         a.Registered == b.Registered;
}

// One private directory for the whole run, holding the identity file the inputs are written
// to; removed at exit. In memory where possible: rewriting a file in place on disk costs a
// flush per input.
struct privateDir {
  std::string dir;
  std::string file;
  privateDir() {
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/ferrypad-config-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
    file = dir + "/agent.json";
  }
  ~privateDir() {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  }
};

const std::string& identityPath() {
  static const privateDir d;
  return d.file;
}

void writeFile(const std::string& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
    std::perror("write identity file");
    std::abort();
  }
  ::chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);
  auto decoded = config::DecodeConfig(in);

  // Loading the file gives what decoding its content gives, with the default address filled in.
  writeFile(identityPath(), in);
  auto loaded = config::loadOrInitConfig(identityPath(), kDefaultServer);
  if (static_cast<bool>(loaded.err) != static_cast<bool>(decoded.err)) {
    fuzzcheck::fail("loading the file and decoding its content disagree", in,
                    loaded.err ? loaded.err.Text() : decoded.err.Text());
  }
  if (decoded.err) return 0;
  const config::agentConfig& cfg = decoded.value;
  config::agentConfig expected = cfg;
  if (expected.ServerURL.empty()) expected.ServerURL = "https://paste.example";
  if (!same(loaded.value, expected)) fuzzcheck::fail("the loaded identity differs from the decoded one", in);

  if (!fuzzcheck::validUTF8(cfg.ServerURL) || !fuzzcheck::validUTF8(cfg.TerminalID) || !fuzzcheck::validUTF8(cfg.Secret)) {
    fuzzcheck::fail("a decoded field is not valid UTF-8", in);
  }
  // What is saved reads back as the same identity, and saving that again writes the same bytes.
  const std::string encoded = config::EncodeConfig(cfg);
  auto again = config::DecodeConfig(encoded);
  if (again.err || !same(again.value, cfg)) fuzzcheck::fail("a saved identity reads back differently", in, encoded);
  if (config::EncodeConfig(again.value) != encoded) fuzzcheck::fail("saving is not stable", in, encoded);

  // An address never names another server than itself.
  const std::string trimmed(base::TrimSpace(cfg.ServerURL));
  if (config::serverHostChanged(cfg.ServerURL, trimmed)) {
    fuzzcheck::fail("an address names another server than itself", in, cfg.ServerURL);
  }
  return 0;
}
