// The portable part of the file layer.
#include "sys/fs.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>

#include "base/text.h"
#include "sys/error.h"
#include "sys/process.h"
#include "sys/processes.h"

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

// ---- Safe replacement

namespace {

// A writer that died between writing its temporary file and renaming it left that file behind;
// the next write of the same target removes the ones whose process is gone. Our own are kept:
// another thread may be writing the same target right now.
void remove_stale_temporaries(const fs::path& target) {
  const std::string prefix = path_text(target.filename()) + ".tmp";
  std::optional<std::map<std::uint32_t, std::optional<fs::path>>> running;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (!name.starts_with(prefix))
      continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    std::uint32_t pid = 0;
    const auto [after, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || after == rest.data() || *after != '.' ||
        pid == current_process_id()) {
      continue;
    }
    if (!running)
      running = process_snapshot();
    if (!running->contains(pid))
      remove_file_quietly(it->path());
  }
}

}  // namespace

Status replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty())
    return Error("目标路径没有父目录");
  if (auto made = sys::create_directories(parent); !made) {
    return std::move(made).error().context("创建目录失败：" + path_text(parent));
  }
  remove_stale_temporaries(target);
  // Unique per write, not just per process: two threads may save the same file at once.
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = target.has_filename() ? target.filename() : fs::path("auth.json");
  temp += fmt::format(".tmp{}.{}", current_process_id(), ++counter);
  temp = parent / temp;

  if (auto written = write_file_durably(temp, bytes); !written) {
    remove_file_quietly(temp);
    return std::move(written).error().context("写入临时文件失败：" + path_text(temp));
  }
  if (auto moved = move_replace(temp, target); !moved) {
    remove_file_quietly(temp);
    return Error(fmt::format("原子替换失败：{} → {}（{}）", path_text(temp), path_text(target),
                             moved.error().to_string()));
  }
  return {};
}

}  // namespace varnel::sys
