/*
 * Runs MakeDirs in a real temporary directory and checks the modes it gives, what it leaves alone
 * and the text of its failure.
 */
#include "shared/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shared/testsupport/testsupport.h"

namespace base {
namespace {

TEST(MakeDirs, CreatesEveryMissingLevelAndLeavesTheOthers) {
  testsupport::TempDir root;
  // 0751 differs from the 0700 asked for below, so a changed root would show.
  ASSERT_EQ(::chmod(root.path().c_str(), 0751), 0);
  const std::string deep = root.Join("a/b/c");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  for (const std::string& dir : {root.Join("a"), root.Join("a/b"), deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "an existing directory keeps its mode";
  EXPECT_FALSE(MakeDirs(deep, 0700)) << "all there already";
}

TEST(MakeDirs, AFileInTheWayNamesThePathAndTheCause) {
  testsupport::TempDir root;
  testsupport::WriteFile(root.Join("file"), "", 0600);
  // mkdir on "file" reports EEXIST and is passed over; the level below it fails, so "more" is not
  // tried.
  const Error err = MakeDirs(root.Join("file/sub/more"), 0700);
  EXPECT_EQ(err.Text(), "cannot create " + root.Join("file/sub") + ": not a directory");
}

}  // namespace
}  // namespace base
