/*
 * Checks on Windows that protect() replaces a path's access list with a protected one that holds
 * exactly two allow entries, local system first and then the current user, each with full file
 * access. Helpers read the token's user SID, build the well-known system SID and read the DACL
 * back as raw entries, which are compared byte for byte. The folder's entries must carry object
 * and container inheritance flags and the file's none. The check runs twice to show that
 * reapplying changes nothing, and a missing path must fail.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "support/fixtures.h"
#include "sys/fs.h"
#include "sys/security.h"

namespace varnel::sys {
namespace {

struct Entry {
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
};

std::vector<BYTE> sid_bytes(PSID sid) {
  const auto* p = static_cast<const BYTE*>(sid);
  // Copies exactly the SID's length, so two SIDs compare equal as vectors only when their bytes
  // match.
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // This first call only reports the needed size into size; the buffer is sized from it before the
  // real query.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  return sid_bytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::vector<BYTE> system_sid() {
  // Starts at the largest possible SID size and then shrinks to what CreateWellKnownSid wrote, so
  // the vector compares directly with those from sid_bytes.
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

// Reads the access list back: whether it is protected, and its entries.
std::pair<bool, std::vector<Entry>> read_dacl(const std::filesystem::path& path) {
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(
      GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), size, &size));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(buffer.data(), &control, &revision);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted));
  std::vector<Entry> entries;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    entries.push_back({allowed->Header.AceFlags, allowed->Mask,
                       sid_bytes(reinterpret_cast<PSID>(&allowed->SidStart))});
  }
  return {(control & SE_DACL_PROTECTED) != 0, entries};
}

// Wine keeps the entries but does not report the "protected" control bit back.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(Protect, LeavesExactlySystemAndTheUser) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "bridge";
  const auto file = dir / "install.json";
  std::filesystem::create_directories(dir);
  { std::ofstream(file) << "{}"; }
  const struct {
    std::filesystem::path path;
    BYTE flags;
  } cases[] = {{dir, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}, {file, 0}};
  for (int round = 0; round < 2; ++round) {  // reapplying succeeds and changes nothing
    for (const auto& c : cases) {
      SCOPED_TRACE(path_text(c.path));
      ASSERT_TRUE(protect(c.path));
      const auto [is_protected, entries] = read_dacl(c.path);
      if (!under_wine()) {
        EXPECT_TRUE(is_protected);
      }
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].sid, system_sid());
      EXPECT_EQ(entries[1].sid, current_user_sid());
      for (const auto& e : entries) {
        EXPECT_EQ(e.flags, c.flags);
        EXPECT_EQ(e.mask, FILE_ALL_ACCESS);
      }
    }
  }
  const auto missing = protect(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "无法保护本地桥接文件：" + path_text(dir / "missing"));
}

}  // namespace
}  // namespace varnel::sys
