// The portable part of the file layer.
#include "sys/fs.h"
#include "base/text.h"
#include "sys/error.h"

namespace varnel::sys {

Status create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return os_error(ec);
  return {};
}

void remove_file_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    return os_error(ec).context("删除文件失败：" + path_text(path));
  return {};
}

namespace {

// Templates, so that only the branch for this platform's path character type is compiled.
template <class Char>
std::string native_to_utf8(const std::basic_string<Char>& native) {
  if constexpr (sizeof(Char) == 2) {
    return utf16_to_utf8(std::u16string(native.begin(), native.end()));
  } else {
    return utf8_lossy(native);
  }
}

template <class Char>
std::basic_string<Char> utf8_to_native(std::string_view text) {
  if constexpr (sizeof(Char) == 2) {
    const auto u16 = utf8_to_utf16(text);
    return std::basic_string<Char>(u16.begin(), u16.end());
  } else {
    return std::basic_string<Char>(text);
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
  return native_to_utf8(path.native());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(utf8_to_native<fs::path::value_type>(text));
}

std::string path_compare_key(std::string_view text) {
  constexpr std::string_view kLongPathPrefix = "\\\\?\\";
  if (text.substr(0, kLongPathPrefix.size()) == kLongPathPrefix)
    text.remove_prefix(kLongPathPrefix.size());
  while (!text.empty() && (text.back() == '\\' || text.back() == '/'))
    text.remove_suffix(1);
  return ascii_lower(text);
}

std::string path_identity(const fs::path& path) {
  if (const auto resolved = final_path(path))
    return path_compare_key(path_text(*resolved));
  std::error_code ec;
  fs::path spelled = fs::absolute(path, ec);
  if (ec)
    spelled = path;
  return path_compare_key(path_text(spelled.lexically_normal().make_preferred()));
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_identity(a) == path_identity(b);
}

}  // namespace varnel::sys
