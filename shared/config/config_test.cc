/*
 * Checks how the agent's identity is located, encoded, loaded, refused and saved, with real files,
 * modes, links and limits instead of fakes. The path, encoding and address functions are tested
 * alone, from inline cases or rows of vector files; the file tests share a fixture with a
 * temporary directory and a fixed umask. Those arrange a state on disk, call loadOrInitConfig or
 * saveConfig, and compare the record or error text, the stored bytes or the directory listing.
 * Umask, environment, working directory and resource limits belong to the whole process, so the
 * tests rely on running one at a time.
 */
#include "shared/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include "shared/defaults/defaults.h"
#include "shared/testsupport/testsupport.h"
#include "shared/testsupport/vectors.h"

namespace {

namespace fs = std::filesystem;

// Filled by position, so the order of agentConfig's fields matters here. The secret has 64 hex
// digits, the length that 32 random bytes encode to.
const config::agentConfig kSample{"https://paste.example.com", "0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d",
                                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", true};

// Follows symbolic links, as stat does. A path that cannot be examined gives 0, which matches none
// of the modes expected below, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in dir other than the ones given: leftover temporary files.
std::vector<std::string> Entries(const std::string& dir) {
  // Dot files are listed too, so a leftover ".agent.json.tmp-..." would show up. The names are
  // sorted because directory_iterator promises no order and ElementsAre compares by position.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Holds a umask for one scope. umask() sets the new mask and returns the previous one in the same
// call, so scopes nest: an inner one gives back the mask of the outer one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ConfigPath, UnderTheHomeDirectory) {
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  // The odd homes exercise the path clean-up: "/" is first joined to "//.config/ferrypad" and then
  // loses the doubled separator. An empty HOME and an unset one both lead to the relative path.
  for (const Case& c : {Case{"/home/u", "/home/u/.config/ferrypad/agent.json"},
                        Case{"/home/u/", "/home/u/.config/ferrypad/agent.json"},
                        Case{"//home//u/./", "/home/u/.config/ferrypad/agent.json"}, Case{"/", "/.config/ferrypad/agent.json"},
                        Case{"", ".config/ferrypad/agent.json"}, Case{std::nullopt, ".config/ferrypad/agent.json"}}) {
    testsupport::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config::ConfigPath(), c.want) << c.home.value_or("(unset)");
    EXPECT_EQ(config::configDir() + "/agent.json", c.want);
  }
}

TEST(EncodeConfig, Vectors) {
  int checked = 0;
  for (const auto& row : testsupport::ReadVectors("json_records.tsv")) {
    const auto& f = row.fields;  // record, f1..f4, expected, note
    // The vector file holds other kinds of record as well, so the rows used are counted; without
    // the count, a renamed record kind would let the test pass with nothing checked.
    if (f[0] != "agent_json") continue;
    EXPECT_EQ(config::EncodeConfig({f[1], f[2], f[3], f[4] == "true"}), f[5]) << "line " << row.line << ": " << f[6];
    ++checked;
  }
  EXPECT_GT(checked, 1);
}

TEST(DecodeConfig, Vectors) {
  const auto rows = testsupport::ReadVectors("json_config.tsv");
  // With no rows the loop below would pass without testing anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto& f = row.fields;  // content, result, server_url, terminal_id, secret, registered, note
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + f[6]);
    auto [cfg, err] = config::DecodeConfig(f[0]);
    // Only the presence of an error is checked for these rows, not its wording, and their
    // remaining columns are not compared.
    if (f[1] == "ERROR") {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.ServerURL, f[2]);
    EXPECT_EQ(cfg.TerminalID, f[3]);
    EXPECT_EQ(cfg.Secret, f[4]);
    EXPECT_EQ(cfg.Registered, f[5] == "true");
  }
}

TEST(ServerHostChanged, Vectors) {
  const auto rows = testsupport::ReadVectors("url_hostchanged.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto& f = row.fields;  // old, new, expected, note
    EXPECT_EQ(config::serverHostChanged(f[0], f[1]), f[2] == "true") << "line " << row.line << ": " << f[3];
  }
}

TEST(MigrateLegacyServerURL, OnlyTheExactLegacyAddressWithoutOverride) {
  struct Case {
    std::optional<std::string> override_;
    std::string stored;
    bool migrated;
  };
  for (const Case& c : {
           Case{std::nullopt, "http://127.0.0.1:8787", true},
           Case{std::nullopt, "http://127.0.0.1:8787/", true},
           Case{std::nullopt, "  http://127.0.0.1:8787//  ", true},
           Case{"", "http://127.0.0.1:8787", true},
           Case{" \t", "http://127.0.0.1:8787", true},
           Case{std::nullopt, "HTTP://127.0.0.1:8787", false},
           Case{std::nullopt, "http://127.0.0.1:8788", false},
           Case{std::nullopt, "http://localhost:8787", false},
           Case{"http://127.0.0.1:8787", "http://127.0.0.1:8787", false},
           Case{"https://other.example", "http://127.0.0.1:8787", false},
       }) {
    testsupport::ScopedEnv server("FERRYPAD_SERVER", c.override_);
    config::agentConfig cfg = kSample;
    cfg.ServerURL = c.stored;
    EXPECT_EQ(config::migrateLegacyServerURL(cfg), c.migrated) << c.stored;
    EXPECT_EQ(cfg.ServerURL, c.migrated ? defaults::ProductionServerURL() : c.stored);
  }
}

// Dir() only names the directory; tests that need it create it themselves, because some check what
// happens while it is missing.
class ConfigFileTest : public testing::Test {
 protected:
  std::string Dir() const { return tmp_.Join("home/.config/ferrypad"); }
  std::string Path() const { return Dir() + "/agent.json"; }

  testsupport::TempDir tmp_;
  // Makes modes predictable: directories made by create_directories get 0777 less 022, which is
  // 0755. A looser umask such as 002 would give 0775, and the loader would refuse the directory as
  // writable by the group.
  ScopedUmask umask_{022};
};

TEST_F(ConfigFileTest, FirstStartCreatesAndSavesAFreshIdentity) {
  testsupport::LogCapture log;
  auto [cfg, err] = config::loadOrInitConfig(Path(), "https://paste.example.com//");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.ServerURL, "https://paste.example.com");
  // The fixed 4 is the version digit. The variant step keeps the low six bits of its byte and sets
  // the top bit, so that byte runs from 80 to bf and its first digit is 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(cfg.TerminalID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << cfg.TerminalID;
  EXPECT_TRUE(std::regex_match(cfg.Secret, std::regex("[0-9a-f]{64}"))) << cfg.Secret;
  EXPECT_FALSE(cfg.Registered);
  EXPECT_EQ(testsupport::ReadFile(Path()), config::EncodeConfig(cfg));
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0755u);
  // The hint is logged only after the save has succeeded, so this line also means the identity is
  // on disk.
  EXPECT_THAT(log.Lines(), testing::ElementsAre("created new terminal id; set FERRYPAD_ENROLL=<code> from web "
                                                "and restart agent to register"));

  // The next start loads the same identity and creates nothing.
  log.Clear();
  auto again = config::loadOrInitConfig(Path(), "https://other.example");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.TerminalID, cfg.TerminalID);
  EXPECT_EQ(again.value.Secret, cfg.Secret);
  // A stored address wins over the default passed in, which only fills an empty one.
  EXPECT_EQ(again.value.ServerURL, "https://paste.example.com");
  EXPECT_TRUE(log.Lines().empty());

  // Two fresh identities never share an identifier or a secret.
  auto other = config::loadOrInitConfig(tmp_.Join("second/agent.json"), "https://paste.example.com");
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.value.TerminalID, cfg.TerminalID);
  EXPECT_NE(other.value.Secret, cfg.Secret);
}

TEST_F(ConfigFileTest, EmptyStoredAddressTakesTheDefaultInMemoryOnly) {
  fs::create_directories(Dir());
  // Written without the line breaks EncodeConfig produces, so any rewrite of the file would change
  // its bytes and be caught by the last check.
  const std::string content = "{\"server_url\":\"\",\"terminal_id\":\"t\",\"secret\":\"s\",\"registered\":true}";
  testsupport::WriteFile(Path(), content, 0600);
  auto [cfg, err] = config::loadOrInitConfig(Path(), "https://paste.example.com/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.ServerURL, "https://paste.example.com");
  EXPECT_EQ(cfg.TerminalID, "t");
  EXPECT_TRUE(cfg.Registered);
  EXPECT_EQ(testsupport::ReadFile(Path()), content);
}

TEST_F(ConfigFileTest, UnreadableOrBadFilesFailAndCreateNothing) {
  fs::create_directories(Dir());
  {
    // Opening a directory for reading succeeds and the loader lets it past the file type check, so
    // the error comes from read. As it is not ENOENT, no fresh identity is attempted.
    fs::create_directory(Path());  // the path is a directory
    auto [cfg, err] = config::loadOrInitConfig(Path(), "https://paste.example.com");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "read " + Path() + ": is a directory");
    fs::remove(Path());
  }
  // An empty file is a decoding error, not a missing file: replacing it with a new identity would
  // lose the terminal's registration without notice. The others are blank content, a string where
  // a boolean belongs, and text after the record.
  for (const std::string content : {"", " \n", "{\"registered\":\"true\"}", "{} x"}) {
    testsupport::WriteFile(Path(), content, 0600);
    auto [cfg, err] = config::loadOrInitConfig(Path(), "https://paste.example.com");
    EXPECT_TRUE(err) << content;
    EXPECT_EQ(testsupport::ReadFile(Path()), content);
  }
  EXPECT_THAT(Entries(Dir()), testing::ElementsAre("agent.json"));
}

// What another local user could have planted or may change is refused, with the path and the
// fix; nothing is created then.
TEST_F(ConfigFileTest, RefusesFilesAndDirectoriesOthersOwnOrMayWrite) {
  // The expected messages also contain uid 0 as the current user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  // Only directories below HOME are walked. Without this setting just the file's own directory
  // would be examined, and the .config case would be accepted.
  testsupport::ScopedEnv home("HOME", tmp_.Join("home"));
  const std::string config = tmp_.Join("home/.config");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // "" when accepted
  };
  const std::string file = Path(), dir = Dir();
  // The lambdas capture the paths by reference, so file, dir and config must outlive this list.
  const std::vector<Case> cases = {
      {"file writable by group", [&] { ::chmod(file.c_str(), 0620); },
       "refusing to use " + file + ": group or others may write to it (mode 0620): chmod go-w " + file},
      {"file writable by others", [&] { ::chmod(file.c_str(), 0602); },
       "refusing to use " + file + ": group or others may write to it (mode 0602): chmod go-w " + file},
      {"file of another user", [&] { ::chown(file.c_str(), 4242, 4242); },
       "refusing to use " + file + ": it belongs to another user (uid 4242); it must belong to you (uid 0) or root: "
       "chown 0 " + file},
      {"readable by everybody", [&] { ::chmod(file.c_str(), 0644); }, ""},
      {"directory writable by group", [&] { ::chmod(dir.c_str(), 0775); },
       "refusing to use " + dir + ": group or others may write to it (mode 0775): chmod go-w " + dir},
      {".config of another user", [&] { ::chown(config.c_str(), 4242, 4242); },
       "refusing to use " + config + ": it belongs to another user (uid 4242); it must belong to you (uid 0) or root: "
       "chown 0 " + config},
  };
  const std::string content = config::EncodeConfig(kSample);
  for (const Case& c : cases) {
    // Rebuilt for each case, since a mode or owner changed by the previous one would otherwise
    // remain. The arrange step runs last because it alters files that must already exist.
    fs::remove_all(tmp_.Join("home"));
    fs::create_directories(dir);
    testsupport::WriteFile(file, content, 0600);
    c.arrange();
    auto [cfg, err] = config::loadOrInitConfig(file, "https://paste.example.com");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(cfg.Secret, kSample.Secret) << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
    EXPECT_EQ(testsupport::ReadFile(file), content) << c.name;
    EXPECT_THAT(Entries(dir), testing::ElementsAre("agent.json")) << c.name;
  }
  // Before the first start too: nothing is created in a directory others may write to.
  fs::remove_all(tmp_.Join("home"));
  fs::create_directories(dir);
  ::chmod(config.c_str(), 0777);
  // The inner directory is still 0755, so the refusal comes from its parent. Directories are
  // checked before the file is opened, hence before anything could be created.
  auto [cfg, err] = config::loadOrInitConfig(file, "https://paste.example.com");
  EXPECT_EQ(err.Text(), "refusing to use " + config + ": group or others may write to it (mode 0777): chmod go-w " + config);
  EXPECT_THAT(Entries(dir), testing::IsEmpty());
}

TEST_F(ConfigFileTest, WithoutAHomeTheWorkingDirectoryIsCheckedTheSameWay) {
  testsupport::ScopedEnv home("HOME", std::nullopt);
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  fs::create_directories(".config/ferrypad");
  ::chmod(".config", 0757);
  auto [cfg, err] = config::loadOrInitConfig(config::ConfigPath(), "https://paste.example.com");
  // Restored before the checks, so that a failing one cannot leave later tests in the temporary
  // directory. The mode 0757 is refused for its last digit alone: 0757 & 022 is 002.
  fs::current_path(before);
  EXPECT_EQ(err.Text(), "refusing to use .config: group or others may write to it (mode 0757): chmod go-w .config");
  EXPECT_THAT(Entries(tmp_.Join(".config/ferrypad")), testing::IsEmpty());
}

TEST_F(ConfigFileTest, APathThatIsNoRegularFileIsRefusedAtOnce) {
  fs::create_directories(Dir());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string kind;
  };
  // The pipe would block the open forever if it were not non-blocking, and /dev/zero would never
  // reach end of file. The type is checked before owner and mode, so the message names the kind of
  // file even where the device is writable by others.
  for (const Case& c : {Case{"named pipe nobody writes to", [&] { ::mkfifo(Path().c_str(), 0600); }, "a named pipe"},
                        Case{"link to a device", [&] { fs::create_symlink("/dev/zero", Path()); }, "a device"}}) {
    c.arrange();
    auto [cfg, err] = config::loadOrInitConfig(Path(), "https://paste.example.com");
    EXPECT_EQ(err.Text(), "refusing to use " + Path() + ": it is " + c.kind +
                              ", not a regular file: remove it, and the agent creates a new identity")
        << c.name;
    // Removes the link itself, not the device it points to.
    fs::remove(Path());
  }
}

TEST_F(ConfigFileTest, FreshIdentityFailsWhenItCannotBeSaved) {
  // A regular file stands where a directory is needed, so opening the path fails with ENOTDIR.
  // That is not ENOENT, so loadOrInitConfig returns the read error directly and never starts on a
  // new identity.
  testsupport::WriteFile(tmp_.Join("file"), "x");
  testsupport::LogCapture log;
  auto [cfg, err] = config::loadOrInitConfig(tmp_.Join("file/sub/agent.json"), "https://paste.example.com");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("not a directory"));
  EXPECT_TRUE(cfg.TerminalID.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConfigFileTest, SaveKeepsPermissionBitsAndHonoursTheUmask) {
  fs::create_directories(Dir());
  {
    // 0600 less 0277 leaves 0400. The save can still write, because the descriptor was opened for
    // writing when the file was created and later writes do not consult the mode.
    ScopedUmask strict(0277);
    ASSERT_FALSE(config::saveConfig(Path(), kSample));
    EXPECT_EQ(ModeOf(Path()), 0400u);  // 0600 less the umask, as a plain create gives
  }
  // Each save puts a new file in place, created with 0600 at most; the old bits survive only
  // because they are copied to it before the rename. Without that, 0644 would come back as 0600.
  for (mode_t mode : {0644, 0640, 0600, 0604}) {
    ASSERT_EQ(::chmod(Path().c_str(), mode), 0);
    config::agentConfig cfg = kSample;
    cfg.Registered = !cfg.Registered;
    ASSERT_FALSE(config::saveConfig(Path(), cfg));
    EXPECT_EQ(ModeOf(Path()), mode);
    EXPECT_EQ(testsupport::ReadFile(Path()), config::EncodeConfig(cfg));
  }
  EXPECT_THAT(Entries(Dir()), testing::ElementsAre("agent.json"));
}

TEST_F(ConfigFileTest, SaveDoesNotCreateTheDirectory) {
  base::Error err = config::saveConfig(Path(), kSample);
  ASSERT_TRUE(err);
  // Only the reason is compared, since the path in the message is that of the temporary file,
  // which has a random name.
  EXPECT_THAT(err.Text(), testing::HasSubstr("no such file or directory"));
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(ConfigFileTest, SaveThroughASymbolicLinkReplacesItsTarget) {
  fs::create_directories(Dir());
  fs::create_directories(tmp_.Join("real"));
  const std::string real = tmp_.Join("real/agent.json");
  testsupport::WriteFile(real, "old", 0640);
  // From home/.config/ferrypad the three ".." lead to .config, home and the temporary root, so the
  // link resolves to real/agent.json. Resolving it against the working directory would miss the
  // file.
  fs::create_symlink("../../../real/agent.json", Path());  // relative to the link's directory

  ASSERT_FALSE(config::saveConfig(Path(), kSample));
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_EQ(testsupport::ReadFile(real), config::EncodeConfig(kSample));
  EXPECT_EQ(ModeOf(real), 0640u);
  // The temporary file is made beside the link's target, so both directories are searched for
  // leftovers.
  EXPECT_THAT(Entries(tmp_.Join("real")), testing::ElementsAre("agent.json"));
  EXPECT_THAT(Entries(Dir()), testing::ElementsAre("agent.json"));

  // A dangling link: its target is created like a new file.
  fs::remove(real);
  ASSERT_FALSE(config::saveConfig(Path(), kSample));
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_EQ(testsupport::ReadFile(real), config::EncodeConfig(kSample));
  // The previous file's 0640 is gone with it, so the mode for a new file applies.
  EXPECT_EQ(ModeOf(real), 0600u);
}

// A write that fails part-way (here: the file size limit, which binds root too, standing in
// for a full disk) must leave the previous identity whole and no temporary file behind.
TEST_F(ConfigFileTest, FailedWriteLeavesThePreviousFileIntact) {
  fs::create_directories(Dir());
  ASSERT_FALSE(config::saveConfig(Path(), kSample));
  const std::string before = testsupport::ReadFile(Path());

  config::agentConfig changed = kSample;
  changed.ServerURL = "https://another.example/with/a/much/longer/address";
  base::Error err;
  {
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // write fail with EFBIG, the error under test.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without privileges. The
    // first write can store 40 bytes and the next one fails, which leaves a partial temporary file
    // for saveConfig to remove.
    small.rlim_cur = 40;  // bytes: the new content is several times larger
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    err = config::saveConfig(Path(), changed);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  // Checked only after the limit is lifted, because it covers every file the process writes.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("file too large"));
  EXPECT_EQ(testsupport::ReadFile(Path()), before);
  EXPECT_THAT(Entries(Dir()), testing::ElementsAre("agent.json"));
  auto loaded = config::loadOrInitConfig(Path(), "https://unused.example");
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.value.ServerURL, kSample.ServerURL);
}

}  // namespace
