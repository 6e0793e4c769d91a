// windows.h first: sddl.h depends on it.
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/security.h"
#include "sys/win_util.h"

namespace varnel::sys {
namespace {

// Reads the process token's user and returns its SID in string form, for use in an SDDL text.
Result<std::wstring> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error("无法获取当前用户的文件访问权限", last_os_error());
  }
  UniqueHandle token(raw);
  DWORD needed = 0;
  // This first call has no buffer; it only reports the size the token user needs. A zero size
  // means even that query failed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0)
    return Error("无法获取当前用户的文件访问权限", last_os_error());
  std::vector<unsigned char> buffer(needed);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
    return Error("无法读取当前用户 SID", last_os_error());
  }
  // The buffer holds a TOKEN_USER followed by the SID it points into, so the buffer must outlive
  // `user`.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
    return Error("无法转换当前用户 SID", last_os_error());
  }
  // The string is copied before LocalFree releases the system's allocation.
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

// Builds a descriptor from SDDL and writes only its DACL. The SDDL is a protected DACL ("P") with
// full access ("FA") for SYSTEM ("SY") and the current user's SID. Nothing is inherited from the
// parent.
Status protect(const std::filesystem::path& path) {
  auto sid = current_user_sid();
  if (!sid)
    return std::move(sid).error();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error("无法保护本地桥接文件：" + path_text(path), last_os_error());
  }
  // Folders get object- and container-inherit flags so that new files and subfolders start with
  // the same two entries; files get none.
  const wchar_t* flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? L"OICI" : L"";
  const std::wstring sddl =
      std::wstring(L"D:P(A;") + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Error("无法创建私有文件访问权限", last_os_error());
  }
  // PROTECTED_DACL_SECURITY_INFORMATION blocks inheritance from the parent; without it, inherited
  // entries would come back next to the two explicit ones.
  const BOOL ok = SetFileSecurityW(
      path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
  // The error is read before LocalFree, which could overwrite the thread's last error.
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (!ok)
    return Error("无法保护本地桥接文件：" + path_text(path), os_error(code));
  return {};
}

}  // namespace varnel::sys
