// The staged self-update. The running program downloads the new executable beside itself, copies
// itself into a staging folder in the temporary folder as the updater, and hands it a plan; the
// updater waits for the program to end, checks the download once more, swaps the executables
// (keeping a backup until the new version reports its window up) and starts the new version,
// which then removes the staging folder. An updater ended half way (a crash, a power cut) leaves
// a complete program under the executable's name; what else it left goes at the next start or
// update.
#include <windows.h>

#include <winver.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/calendar.h"
#include "sys/env.h"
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

constexpr std::string_view kBridgeStem = "varnel-bridge";

constexpr std::chrono::seconds kDownloadLimit{60};
constexpr DWORD kMaxVersionInfo = 1u << 20;
// The updater only has to start, open us and write its marker.
constexpr std::chrono::seconds kReadyLimit{3};
constexpr char kUpdateCancelled[] = "更新已取消";
constexpr std::chrono::milliseconds kReadyPoll{25};
// How long the updater waits for the program to end after it said it is ready.
constexpr DWORD kParentWaitMs = 30000;
constexpr char kNotStarted[] = "新版本未能启动，已恢复旧版本";
constexpr char kNotStartedNorRestored[] = "新版本未能启动，且无法恢复旧版本";
constexpr char kStartFailed[] = "启动新版失败，已尝试恢复旧版";
constexpr char kStartFailedNorRestored[] = "启动新版失败，且无法恢复旧版本";
constexpr char kOldVersionKept[] = "旧版本保存在 {}";
constexpr char kNotReplaced[] = "无法替换原程序，原程序仍保留";
constexpr char kUpdateUnderWay[] = "另一个更新正在进行";

std::uint64_t unix_nanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::optional<fs::path> settings_path() {
  return update_settings_path([](const std::string& name) { return sys::get_env(name); });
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
  return text.starts_with(kStagedDownloadPrefix) && text.ends_with(kStagedDownloadSuffix);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return sys::path_compare_key(sys::path_text(a.parent_path())) ==
         sys::path_compare_key(sys::path_text(b.parent_path()));
}

bool beside_target(const UpdatePlan& plan) {
  return plan.target.is_absolute() && plan.staged.is_absolute() &&
         same_folder(plan.target, plan.staged);
}

// Held by the updater from before it reports ready until it ends, and taken for a moment by a
// window that starts: while an updater holds it, the backup and the downloads beside the program
// may belong to an update under way. A process that dies releases it, so a lock that can be
// taken means that nothing is under way.
class UpdaterLock {
 public:
  // None when an updater for the folder of `target` holds it.
  static std::optional<UpdaterLock> take(const fs::path& target) {
    sys::UniqueHandle mutex(
        CreateMutexW(nullptr, FALSE, sys::widen(updater_lock_name(target)).c_str()));
    if (!mutex)
      return std::nullopt;
    const DWORD got = WaitForSingleObject(mutex.get(), 0);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED)
      return std::nullopt;
    return UpdaterLock(std::move(mutex));
  }
  UpdaterLock(UpdaterLock&&) = default;
  UpdaterLock& operator=(UpdaterLock&&) = delete;
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;
  ~UpdaterLock() {
    if (mutex_)
      ReleaseMutex(mutex_.get());
  }

 private:
  explicit UpdaterLock(sys::UniqueHandle mutex) : mutex_(std::move(mutex)) {}
  sys::UniqueHandle mutex_;
};

bool process_running(std::uint32_t pid) {
  sys::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process)
    return GetLastError() != ERROR_INVALID_PARAMETER;  // one we may not open still runs
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Removes what update_leftovers finds beside `target`, but not `keep`. Only with the lock held.
void remove_leftovers(const fs::path& target, const fs::path& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_valid_utf16(it->path().filename().native()))
      names.push_back(sys::path_text(it->path().filename()));
  }
  for (const fs::path& leftover : update_leftovers(target, names, process_running)) {
    if (leftover.filename() != keep.filename())
      sys::remove_file_quietly(leftover);
  }
}

// Retries `step` (a Win32 call that reports failure as FALSE or an invalid handle) for about 2 s
// while another program holds the file: a virus scanner or the search indexer looks at a new
// executable for a moment.
template <class Step>
auto while_held(Step step) {
  constexpr int kAttempts = 11;
  for (int attempt = 1;; ++attempt) {
    auto done = step();
    const DWORD code = GetLastError();
    if (done || (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) ||
        attempt == kAttempts) {
      SetLastError(code);
      return done;
    }
    Sleep(200);
  }
}

// The download, opened once for everything the updater does with it: nobody else may write it,
// rename it or delete it while this handle is open, so the bytes checked are the bytes moved.
Result<sys::UniqueHandle> open_staged(const fs::path& staged) {
  sys::UniqueHandle file(while_held([&] {
    return sys::UniqueHandle(CreateFileW(staged.c_str(), GENERIC_READ | DELETE | SYNCHRONIZE,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  }));
  if (!file)
    return Error("无法读取下载文件", sys::last_os_error());
  return file;
}

// The whole download, once its size is the document's.
Result<std::string> read_whole(HANDLE file, const UpdateDocument& offer) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size))
    return Error("无法读取下载文件", sys::last_os_error());
  if (auto expected = check_update_size(static_cast<std::uint64_t>(size.QuadPart), offer);
      !expected)
    return std::move(expected).error();
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read,
                  nullptr))
      return Error("无法读取下载文件", sys::last_os_error());
    if (read == 0)
      break;
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

// The checks before anything is replaced, on the bytes read through `staged`. The download has
// waited in a folder other programs can write to, so its version, signature, issue date, size
// and SHA-256 are checked again, last, right before the move.
Status check_plan(const UpdatePlan& plan,
                  HANDLE staged,
                  const fs::path& backup,
                  std::string_view public_key) {
  auto bytes = read_whole(staged, plan.offer);
  if (!bytes)
    return std::move(bytes).error();
  auto found = image_file_version(*bytes);
  if (!found)
    return std::move(found).error();
  const auto offered = parse_version(plan.offer.version);
  if (!offered || *found != *offered)
    return Error("更新文件版本不匹配");
  if (file_exists(backup))
    return Error("更新备份已存在");
  if (auto trusted = verify_update_offer(plan.offer, public_key, kVersion,
                                         static_cast<std::int64_t>(sys::unix_now()),
                                         load_accepted_issue(settings_path()));
      !trusted)
    return trusted;
  return check_update_file(*bytes, plan.offer);
}

// The old executable kept as the backup, without touching the target's name: a second name for
// the same file, or a copy on a file system without hard links.
Status keep_backup(const fs::path& target, const fs::path& backup) {
  if (CreateHardLinkW(backup.c_str(), target.c_str(), nullptr))
    return {};
  if (!CopyFileW(target.c_str(), backup.c_str(), TRUE))
    return sys::last_os_error();
  // The copy is all there is of the old version once the target is replaced.
  sys::UniqueHandle copy(CreateFileW(backup.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy || !FlushFileBuffers(copy.get())) {
    const Error error = sys::last_os_error();
    copy.reset();
    sys::remove_file_quietly(backup);
    return error;
  }
  return {};
}

// Renames the file open as `file` to `target` in one step, replacing what is there.
Status rename_over(HANDLE file, const fs::path& target) {
  const std::wstring& name = target.native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  if (!while_held([&] {
        return SetFileInformationByHandle(file, FileRenameInfo, info,
                                          static_cast<DWORD>(buffer.size()));
      }))
    return sys::last_os_error();
  return {};
}

// The new version reports its window up within 30 s of its start. One whose process still runs
// then and is not yet idle in a message loop (an idle one would have reported, or sits in a box)
// is still starting, on a loaded machine or behind a scanner, and gets up to 90 s; one that ends
// without reporting has failed at once.
constexpr DWORD kStartedWaitMs = 30000;
constexpr DWORD kStillStartingWaitMs = 90000;

// Waits for the new version to report its window up. Either it does, or it is ended.
bool wait_until_started(HANDLE started, HANDLE process) {
  const HANDLE both[] = {started, process};
  DWORD got = WaitForMultipleObjects(2, both, FALSE, kStartedWaitMs);
  if (got == WAIT_TIMEOUT && WaitForInputIdle(process, 0) != 0)
    got = WaitForMultipleObjects(2, both, FALSE, kStillStartingWaitMs - kStartedWaitMs);
  if (got == WAIT_OBJECT_0)
    return true;
  TerminateProcess(process, 1);
  // Its executable can be replaced only once it is gone.
  WaitForSingleObject(process, 10000);
  return false;
}

// The old executable back under the target's name, in one step; the backup is gone with it.
// "无法恢复旧版本" with where the old version still is otherwise, under `outer`.
Status put_back(const fs::path& target, const fs::path& backup, const char* outer) {
  if (auto restored = sys::move_replace(backup, target); !restored)
    return Error(outer, Error(fmt::format(kOldVersionKept, sys::path_text(backup)),
                              std::move(restored).error()));
  return {};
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
  return UpdateSite{std::move(*executable), std::move(temp), settings_path()};
}

Status prepare_update(const UpdateServer& server,
                      const UpdateDocument& offer,
                      std::string_view public_key,
                      const UpdateSite& site,
                      const std::atomic<bool>& stopping) {
  if (ascii_iequals(sys::path_text(site.executable.stem()), kBridgeStem))
    return Error("后台桥接进程不能执行更新");
  if (auto trusted = verify_update_offer(offer, public_key, kVersion,
                                         static_cast<std::int64_t>(sys::unix_now()),
                                         load_accepted_issue(site.settings));
      !trusted)
    return trusted;
  const DWORD parent = GetCurrentProcessId();

  const fs::path staged =
      site.executable.parent_path() / fmt::format("{}{}-{}{}", kStagedDownloadPrefix, parent,
                                                  unix_nanoseconds(), kStagedDownloadSuffix);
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
  // Taken before we say we are ready, while the program that downloaded the update still runs:
  // from then on no start of the window takes the download or the backup from us.
  const auto lock = UpdaterLock::take(plan.target);
  if (!lock)
    return Error(kUpdateUnderWay);
  if (auto ready = sys::write_file_durably(plan_path->parent_path() / kReadyFileName, "ready");
      !ready)
    return ready;
  const DWORD waited = WaitForSingleObject(parent.get(), kParentWaitMs);
  parent.reset();
  if (waited != WAIT_OBJECT_0)
    return Error("旧程序尚未退出，已取消替换");

  // The plan lies in a folder other programs can write to: only a file that is one of our
  // downloads, beside the program, is deleted on its word.
  if (!beside_target(plan))
    return Error("更新路径无效");
  if (!is_staged_download(plan.staged))
    return Error("更新文件无效");
  // What an update that was ended half way left would otherwise stand in this one's way.
  remove_leftovers(plan.target, plan.staged);
  const fs::path backup = update_backup_path(plan.target);
  auto staged = open_staged(plan.staged);
  if (!staged) {
    sys::remove_file_quietly(plan.staged);
    return std::move(staged).error();
  }
  // Deletes the download unless it became the program.
  sys::UniqueHandle& file = *staged;
  const auto discard = [&] {
    file.reset();
    sys::remove_file_quietly(plan.staged);
  };
  if (auto checked = check_plan(plan, file.get(), backup, public_key); !checked) {
    discard();
    return checked;
  }
  // Set by the new version once its window is up; made before anything changes, so that a
  // failure here leaves everything as it was.
  sys::UniqueHandle started_event(CreateEventW(
      nullptr, TRUE, FALSE, sys::widen(update_started_event_name(*plan_path)).c_str()));
  if (!started_event) {
    discard();
    return Error("无法创建启动信号", sys::last_os_error());
  }
  // The target's name never stops naming a complete program: the old one gets a second name
  // first, then the new one takes the target's name in one step.
  if (auto kept = keep_backup(plan.target, backup); !kept) {
    discard();
    return Error(kNotReplaced, std::move(kept).error());
  }
  if (auto placed = rename_over(file.get(), plan.target); !placed) {
    discard();
    sys::remove_file_quietly(backup);
    return Error(kNotReplaced, std::move(placed).error());
  }
  file.reset();

  auto started = start_process(plan.target, {L"--updated-from", plan_path->native()});
  if (!started) {
    const Error cause("无法启动新版", std::move(started).error());
    if (auto restored = put_back(plan.target, backup, kStartFailedNorRestored); !restored)
      return restored;
    return Error(kStartFailed, cause);
  }
  if (!wait_until_started(started_event.get(), started->get())) {
    if (auto restored = put_back(plan.target, backup, kNotStartedNorRestored); !restored)
      return restored;
    if (auto again = start_process(plan.target, {}); !again)
      return Error(kNotStarted, Error("无法重新启动旧版本", std::move(again).error()));
    return Error(kNotStarted);
  }
  sys::remove_file_quietly(backup);
  return {};
}

void heal_interrupted_update(const fs::path& executable) {
  if (const auto lock = UpdaterLock::take(executable))
    remove_leftovers(executable, {});
}

void report_update_started(const fs::path& plan) {
  sys::UniqueHandle event(
      OpenEventW(EVENT_MODIFY_STATE, FALSE, sys::widen(update_started_event_name(plan)).c_str()));
  if (event)
    SetEvent(event.get());
}

}  // namespace varnel
