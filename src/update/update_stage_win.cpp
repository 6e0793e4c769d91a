// The staged self-update. The running program downloads the new executable beside itself, copies
// itself into a staging folder in the temporary folder as the updater, and hands it a plan; the
// updater waits for the program to end, checks the download once more, swaps the executables
// (keeping a backup until the new version reports its window up) and starts the new version,
// which then removes the staging folder.
#include <windows.h>

#include <winver.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/win_util.h"
#include "update/update.h"
#include "version.h"

namespace varnel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kStagedPrefix[] = ".varnel-update-";
constexpr char kStagedSuffix[] = ".exe";
constexpr std::string_view kBridgeStem = "varnel-bridge";

constexpr std::chrono::seconds kDownloadLimit{60};
constexpr DWORD kMaxVersionInfo = 1u << 20;
// The updater only has to start, open us and write its marker.
constexpr std::chrono::seconds kReadyLimit{3};
constexpr char kUpdateCancelled[] = "更新已取消";
constexpr std::chrono::milliseconds kReadyPoll{25};
// How long the updater waits for the program to end after it said it is ready, and for the new
// version to report its window up.
constexpr DWORD kParentWaitMs = 30000;
constexpr DWORD kStartedWaitMs = 30000;
constexpr char kNotStarted[] = "新版本未能启动，已恢复旧版本";

std::uint64_t unix_nanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool file_exists(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Starts `program` on its own: no handle of ours is inherited and none is kept but the process
// handle returned.
Result<sys::UniqueHandle> start_process(const fs::path& program,
                                        std::initializer_list<std::wstring_view> args) {
  std::wstring command = L"\"" + program.native() + L"\"";
  for (const std::wstring_view arg : args) {
    command += L' ';
    sys::append_command_arg(command, arg);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Null standard handles: otherwise a GUI child is handed ours even though nothing is inherited.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return sys::last_os_error();
  }
  CloseHandle(info.hThread);
  return sys::UniqueHandle(info.hProcess);
}

// The staged file against the document: size and SHA-256.
Status check_staged_file(const fs::path& staged, const UpdateDocument& offer) {
  auto bytes = sys::read_file(staged, kMaxUpdateBytes);
  if (!bytes)
    return std::move(bytes).error().context("无法读取下载文件");
  return check_update_file(*bytes, offer);
}

Status download_update(const UpdateServer& server,
                       const UpdateDocument& offer,
                       const Version& version,
                       sys::UniqueHandle file,
                       const fs::path& staged,
                       const std::atomic<bool>& stopping) {
  const auto path = "/varnel/Varnel.exe?v=" + canonical_text(version);
  // Nothing beyond the signed size is ever written to disk.
  auto got = http_get(server, path, kDownloadLimit, offer.size, [&](std::string_view chunk) {
    if (stopping)
      return Status(Error(kUpdateCancelled));
    while (!chunk.empty()) {
      DWORD written = 0;
      if (!WriteFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr))
        return Status(sys::last_os_error());
      chunk.remove_prefix(written);
    }
    return Status{};
  });
  if (!got)
    return got;
  if (!FlushFileBuffers(file.get()))
    return sys::last_os_error();
  file.reset();
  if (auto checked = check_staged_file(staged, offer); !checked)
    return checked;
  auto found = read_file_version(staged);
  if (!found)
    return std::move(found).error();
  if (*found != version)
    return Error("下载文件的版本与服务器版本不一致");
  return {};
}

// What prepare_update has created so far, removed again unless it succeeds.
class Staging {
 public:
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  explicit Staging(fs::path staged) : staged_(std::move(staged)) {}
  ~Staging() {
    if (done_)
      return;
    sys::remove_file_quietly(staged_);
    if (folder_.empty())
      return;
    sys::remove_file_quietly(folder_ / kReadyFileName);
    sys::remove_file_quietly(folder_ / kPlanFileName);
    sys::remove_file_quietly(folder_ / kUpdaterFileName);
    RemoveDirectoryW(folder_.c_str());
  }
  void set_folder(fs::path folder) { folder_ = std::move(folder); }
  void release() { done_ = true; }

 private:
  fs::path staged_;
  fs::path folder_;
  bool done_ = false;
};

// Waits until the updater has written its marker, which it does once it holds us and waits for
// us to end; an updater that exits or takes too long is a failed start.
Status wait_until_ready(sys::UniqueHandle updater,
                        const fs::path& ready,
                        const std::atomic<bool>& stopping) {
  const auto deadline = Clock::now() + kReadyLimit;
  for (;;) {
    if (file_exists(ready) && !stopping)
      return {};
    if (Clock::now() >= deadline || stopping)
      break;
    switch (WaitForSingleObject(updater.get(), 0)) {
      case WAIT_TIMEOUT:
        break;
      case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!GetExitCodeProcess(updater.get(), &code))
          return sys::last_os_error();
        return Error("更新程序未就绪");
      }
      default:
        return sys::last_os_error();
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  TerminateProcess(updater.get(), 1);
  // Its executable can be deleted only once it is gone; a terminated process ends at once, so
  // the bound only keeps a stuck system from holding the window's worker forever.
  WaitForSingleObject(updater.get(), 10000);
  return Error(stopping ? kUpdateCancelled : "更新程序准备超时");
}

bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool is_staged_download(const fs::path& staged) {
  const std::wstring name = staged.filename().native();
  if (!is_valid_utf16(name))
    return false;
  const std::string text = sys::narrow(name);
  return text.starts_with(kStagedPrefix) && text.ends_with(kStagedSuffix);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return sys::path_compare_key(sys::path_text(a.parent_path())) ==
         sys::path_compare_key(sys::path_text(b.parent_path()));
}

bool beside_target(const UpdatePlan& plan) {
  return plan.target.is_absolute() && plan.staged.is_absolute() &&
         same_folder(plan.target, plan.staged);
}

// The checks before anything is replaced. The download has waited in a folder other programs can
// write to, so its signature, size and SHA-256 are checked again, last, right before the move.
Status check_plan(const UpdatePlan& plan, const fs::path& backup, std::string_view public_key) {
  if (!beside_target(plan))
    return Error("更新路径无效");
  if (!is_staged_download(plan.staged))
    return Error("更新文件无效");
  auto found = read_file_version(plan.staged);
  if (!found)
    return std::move(found).error();
  const auto offered = parse_version(plan.offer.version);
  if (!offered || *found != *offered)
    return Error("更新文件版本不匹配");
  if (file_exists(backup))
    return Error("更新备份已存在");
  if (auto trusted = verify_update_offer(plan.offer, public_key, kVersion); !trusted)
    return trusted;
  return check_staged_file(plan.staged, plan.offer);
}

// Waits for the new version to report its window up. Either it does, or it is ended.
bool wait_until_started(HANDLE started, HANDLE process) {
  const HANDLE both[] = {started, process};
  if (WaitForMultipleObjects(2, both, FALSE, kStartedWaitMs) == WAIT_OBJECT_0)
    return true;
  TerminateProcess(process, 1);
  // Its executable can be moved back only once it is gone.
  WaitForSingleObject(process, 10000);
  return false;
}

// After the new version failed to start: the old executable back in its place and running again.
Status restore_old_version(const UpdatePlan& plan, const fs::path& backup) {
  (void)sys::move_replace(plan.target, plan.staged);
  if (auto restored = sys::move_replace(backup, plan.target); !restored)
    return Error("新版本未能启动，且无法恢复旧版本", std::move(restored).error());
  sys::remove_file_quietly(plan.staged);
  if (auto started = start_process(plan.target, {}); !started)
    return Error(kNotStarted, Error("无法重新启动旧版本", std::move(started).error()));
  return Error(kNotStarted);
}

}  // namespace

Result<Version> read_file_version(const fs::path& executable) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), &ignored);
  if (size == 0 || size > kMaxVersionInfo)
    return Error("下载文件没有有效版本信息");
  std::string buffer(size, '\0');
  if (!GetFileVersionInfoW(executable.c_str(), 0, size, buffer.data()))
    return Error("读取文件版本失败");
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(buffer.data(), L"\\", &fixed, &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return Error("下载文件版本无效");
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, fixed, sizeof info);
  if (info.dwSignature != 0xFEEF04BD)
    return Error("下载文件版本无效");
  return Version{HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
                 HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS)};
}

Result<UpdateSite> running_update_site() {
  auto executable = sys::current_executable_path();
  if (!executable)
    return std::move(executable).error();
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n > buffer.size())
    return sys::last_os_error();
  buffer.resize(n);
  fs::path temp(buffer);
  // "C:\Temp\" names the folder C:\Temp; its plan's folder's parent is spelled without the "\".
  if (!temp.has_filename() && temp.has_relative_path())
    temp = temp.parent_path();
  return UpdateSite{std::move(*executable), std::move(temp)};
}

Status prepare_update(const UpdateServer& server,
                      const UpdateDocument& offer,
                      std::string_view public_key,
                      const UpdateSite& site,
                      const std::atomic<bool>& stopping) {
  if (ascii_iequals(sys::path_text(site.executable.stem()), kBridgeStem))
    return Error("后台桥接进程不能执行更新");
  if (auto trusted = verify_update_offer(offer, public_key, kVersion); !trusted)
    return trusted;
  const DWORD parent = GetCurrentProcessId();

  const fs::path staged =
      site.executable.parent_path() /
      fmt::format("{}{}-{}{}", kStagedPrefix, parent, unix_nanoseconds(), kStagedSuffix);
  sys::UniqueHandle file(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return Error("原程序目录不可写，无法保存更新", sys::last_os_error());
  Staging staging(staged);

  const Version offered = *parse_version(offer.version);
  if (auto downloaded = download_update(server, offer, offered, std::move(file), staged, stopping);
      !downloaded)
    return downloaded;
  if (stopping)
    return Error(kUpdateCancelled);

  const fs::path folder =
      site.temp / fmt::format("{}{}-{}", kStagingFolderPrefix, parent, unix_nanoseconds());
  if (!CreateDirectoryW(folder.c_str(), nullptr))
    return Error("无法创建更新暂存目录", sys::last_os_error());
  staging.set_folder(folder);
  const fs::path updater = folder / kUpdaterFileName;
  if (!CopyFileW(site.executable.c_str(), updater.c_str(), TRUE))
    return Error("无法复制更新程序", sys::last_os_error());
  const fs::path plan = folder / kPlanFileName;
  const UpdatePlan contents{site.executable, staged, parent, offer};
  if (auto written = sys::write_file_durably(plan, update_plan_json(contents)); !written)
    return std::move(written).error().context("无法写入更新计划");

  auto started = start_process(updater, {L"--apply-update", plan.native()});
  if (!started)
    return std::move(started).error().context("无法启动更新程序");
  if (auto ready = wait_until_ready(std::move(*started), folder / kReadyFileName, stopping); !ready)
    return ready;
  staging.release();
  return {};
}

Status apply_update(const std::optional<fs::path>& plan_path, std::string_view public_key) {
  if (!plan_path)
    return Error("缺少更新计划");
  auto text = sys::read_file(*plan_path, 1u << 20);
  if (!text)
    return std::move(text).error().context("无法读取更新计划");
  auto parsed = parse_update_plan(*text);
  if (!parsed)
    return std::move(parsed).error();
  const UpdatePlan& plan = *parsed;

  sys::UniqueHandle parent(OpenProcess(SYNCHRONIZE, FALSE, plan.parent));
  if (!parent)
    return Error("更新父进程无效");
  if (auto ready = sys::write_file_durably(plan_path->parent_path() / kReadyFileName, "ready");
      !ready)
    return ready;
  const DWORD waited = WaitForSingleObject(parent.get(), kParentWaitMs);
  parent.reset();
  if (waited != WAIT_OBJECT_0)
    return Error("旧程序尚未退出，已取消替换");

  const fs::path backup = update_backup_path(plan.target);
  if (auto checked = check_plan(plan, backup, public_key); !checked) {
    // The plan lies in a folder other programs can write to: only a file that is one of our
    // downloads, beside the program, is deleted on its word.
    if (beside_target(plan) && is_staged_download(plan.staged))
      sys::remove_file_quietly(plan.staged);
    return checked;
  }
  // Set by the new version once its window is up; made before anything changes, so that a
  // failure here leaves everything as it was.
  sys::UniqueHandle started_event(CreateEventW(
      nullptr, TRUE, FALSE, sys::widen(update_started_event_name(*plan_path)).c_str()));
  if (!started_event) {
    sys::remove_file_quietly(plan.staged);
    return Error("无法创建启动信号", sys::last_os_error());
  }
  if (auto kept = sys::move_replace(plan.target, backup); !kept) {
    sys::remove_file_quietly(plan.staged);
    return Error("无法替换原程序，原程序仍保留", std::move(kept).error());
  }
  if (auto placed = sys::move_replace(plan.staged, plan.target); !placed) {
    (void)sys::move_replace(backup, plan.target);
    sys::remove_file_quietly(plan.staged);
    return placed;
  }
  auto started = start_process(plan.target, {L"--updated-from", plan_path->native()});
  if (!started) {
    (void)sys::move_replace(plan.target, plan.staged);
    (void)sys::move_replace(backup, plan.target);
    sys::remove_file_quietly(plan.staged);
    return Error("启动新版失败，已尝试恢复旧版", Error("无法启动新版", std::move(started).error()));
  }
  if (!wait_until_started(started_event.get(), started->get()))
    return restore_old_version(plan, backup);
  sys::remove_file_quietly(backup);
  return {};
}

void report_update_started(const fs::path& plan) {
  sys::UniqueHandle event(
      OpenEventW(EVENT_MODIFY_STATE, FALSE, sys::widen(update_started_event_name(plan)).c_str()));
  if (event)
    SetEvent(event.get());
}

}  // namespace varnel
