/*
 * Checks that protect() leaves a folder at mode 0700 and a file at 0600 even after both start
 * fully open, that a second call keeps the same modes, and that a missing path fails with a
 * message naming that path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fixtures.h"
#include "sys/fs.h"
#include "sys/security.h"

namespace varnel::sys {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masks off the file-type bits, so only the permission, setuid, setgid and sticky bits are
  // compared.
  return st.st_mode & 07777;
}

TEST(Protect, MakesFoldersAndFilesOwnerOnly) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "bridge";
  const auto file = dir / "install.json";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  { std::ofstream(file) << "{}"; }
  std::filesystem::permissions(file, std::filesystem::perms::all);
  for (int round = 0; round < 2; ++round) {  // reapplying is harmless
    ASSERT_TRUE(protect(dir));
    ASSERT_TRUE(protect(file));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  const auto missing = protect(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "无法保护本地桥接文件：" + path_text(dir / "missing"));
}

}  // namespace
}  // namespace varnel::sys
