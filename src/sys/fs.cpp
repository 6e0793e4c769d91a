// The portable part of the file layer.
#include <type_traits>

#include "base/text.h"
#include "sys/error.h"
#include "sys/fs.h"

namespace varnel::sys {

Status create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return os_error(ec);
  return {};
}

void remove_file_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string path_text(const fs::path& path) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    const auto& w = path.native();
    return utf16_to_utf8(std::u16string(w.begin(), w.end()));
  } else {
    return utf8_lossy(path.native());
  }
}

fs::path path_from_utf8(std::string_view text) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    const auto u16 = utf8_to_utf16(text);
    return fs::path(std::wstring(u16.begin(), u16.end()));
  } else {
    return fs::path(std::string(text));
  }
}

}  // namespace varnel::sys
