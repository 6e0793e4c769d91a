// The staged update against real executables: testkey/Varnel.exe and next/Varnel.exe (one patch
// later, with its signed data.json) from this build, served by a small HTTP server on 127.0.0.1,
// small helper programs standing in for an updater that fails, and documents signed here with the
// tests' key for what no build carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/pe_image.h"
#include "support/top_window.h"
#include "support/update_signer.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/processes.h"
#include "sys/win_util.h"
#include "update/update.h"
#include "version.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::atomic<bool> kGoOn{false};
constexpr char kTestKey[] = VARNEL_TEST_UPDATE_KEY;
// A valid P-256 point whose private half signed nothing here.
constexpr char kOtherKey[] =
    "BBE5TILpD3NNjqHNl/qu8cm8El14PD93eM2nWVAqu3cyrrsoyKx8WifefJybzJQnk0LPZaddEo3owIe8ghLBlzA=";

fs::path built(const fs::path& name) {
  return sys::current_executable_path()->parent_path() / name;
}

Version own_version() {
  return *parse_version(kVersion);
}

// The version of next/Varnel.exe.
Version next_version() {
  Version next = own_version();
  ++next.build;
  return next;
}

std::string bytes_of(const fs::path& path) {
  auto bytes = sys::read_file(path);
  return bytes ? *bytes : std::string();
}

// The signed document beside a build: next/data.json offers next/Varnel.exe.
UpdateDocument document_of(const fs::path& build) {
  return *parse_update_document(bytes_of(built(build.parent_path() / "data.json")));
}

std::string flip_a_bit(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x10;
  return bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(sys::path_text(entry.path().filename()));
  return names;
}

// The server's answer for the download of `version`: the bytes of `file`.
test::HttpRoute download(const Version& version, const std::string& bytes) {
  return {"/varnel/Varnel.exe?v=" + canonical_text(version), {200, bytes}};
}
test::HttpRoute download(const Version& version, const fs::path& file) {
  return download(version, bytes_of(file));
}

// A program folder holding `program` as its executable, and a temporary folder of its own.
struct Site {
  explicit Site(const fs::path& program, const std::string& name = "Varnel.exe") {
    fs::create_directories(root.path() / "app");
    fs::create_directories(root.path() / "temp");
    if (!program.empty())
      fs::copy_file(program, root.path() / "app" / name);
    site = {root.path() / "app" / name, root.path() / "temp", std::nullopt};
  }
  test::TempDir root;
  UpdateSite site;
};

// Any process whose executable lies under `folder`.
std::optional<std::uint32_t> process_under(const fs::path& folder) {
  const std::string prefix = sys::path_compare_key(sys::path_text(folder));
  for (const auto& [pid, path] : sys::process_snapshot()) {
    if (path && sys::path_compare_key(sys::path_text(*path)).starts_with(prefix))
      return pid;
  }
  return std::nullopt;
}

TEST(UpdateStage, ReadsTheFileVersion) {
  EXPECT_EQ(canonical_text(*read_file_version(built("Varnel.exe"))), canonical_text(own_version()));
  EXPECT_EQ(canonical_text(*read_file_version(built("next/Varnel.exe"))),
            canonical_text(next_version()));
  const auto none = read_file_version(built("child_helper.exe"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "下载文件没有有效版本信息");

  // The updater reads the version from the bytes it has hashed: the same answer as the system's
  // for every build, and for the smallest image the native tests use.
  test::TempDir dir;
  ASSERT_TRUE(sys::write_file_durably(dir.path() / "small.exe", test::pe_image(1, 2, 3, 4)));
  for (const fs::path& file :
       {built("Varnel.exe"), built("next/Varnel.exe"), built("next-exits/Varnel.exe"),
        built("child_helper.exe"), dir.path() / "small.exe"}) {
    const auto system = read_file_version(file);
    const auto ours = image_file_version(bytes_of(file));
    EXPECT_EQ(system ? canonical_text(*system) : system.error().to_string(),
              ours ? canonical_text(*ours) : ours.error().to_string())
        << sys::path_text(file);
  }
}

TEST(UpdateStage, TheRunningSiteIsOurExecutableAndTheSystemsTemp) {
  const auto site = running_update_site();
  ASSERT_TRUE(site) << site.error().to_string();
  EXPECT_EQ(site->executable, *sys::current_executable_path());
  // The new version finds the temporary folder its own way after the update; a staging folder
  // made here must be recognised there.
  const auto plan = site->temp / "Varnel-update-1-2" / kPlanFileName;
  EXPECT_TRUE(is_staging_plan(plan, fs::temp_directory_path())) << sys::path_text(plan);
}

TEST(UpdateStage, AFailedPreparationLeavesNothingBehind) {
  const UpdateDocument next = document_of("next/Varnel.exe");
  UpdateDocument downgrade = next;
  downgrade.version = "0.4.15";
  const std::string next_bytes = bytes_of(built("next/Varnel.exe"));
  const std::string tampered = flip_a_bit(next_bytes);
  // The tampered file still carries the next version's resource: only its hash gives it away.
  {
    test::TempDir dir;
    ASSERT_TRUE(sys::write_file_durably(dir.path() / "t.exe", tampered));
    EXPECT_EQ(read_file_version(dir.path() / "t.exe")->build, next_version().build);
  }
  struct Case {
    std::string what;
    fs::path program;  // copied in as the executable; none leaves its folder missing
    std::string name;
    std::string served;  // what the server hands out as the next version
    std::string error;
    std::size_t requests;
    UpdateDocument offer;
    std::string key = kTestKey;
  };
  const fs::path own = built("testkey/Varnel.exe");
  // A release mislabelled by hand: this version, signed as the next one.
  const UpdateDocument mislabelled = test::signed_document(canonical_text(next_version()),
                                                           bytes_of(own), test::issued_from_now(0));
  const UpdateDocument stale =
      test::signed_document(next.version, next_bytes, test::issued_from_now(-91 * 86400));
  const std::vector<Case> cases = {
      {"bridge", own, "varnel-Bridge.exe", next_bytes, "后台桥接进程不能执行更新", 0, next},
      // Wine runs us as root, whom permissions do not stop, so a folder that does not exist
      // stands in for one that cannot be written.
      {"unwritable folder",
       {},
       "Varnel.exe",
       next_bytes,
       "原程序目录不可写，无法保存更新",
       0,
       next},
      {"no key", own, "Varnel.exe", next_bytes, kNoUpdateKey, 0, next, ""},
      {"signature of another version", own, "Varnel.exe", next_bytes, "版本数据签名无效", 0,
       downgrade},
      {"tampered download", own, "Varnel.exe", tampered, "下载文件的 SHA-256 与版本数据不符", 1,
       next},
      {"longer download", own, "Varnel.exe", next_bytes + "x", "响应超出大小限制", 1, next},
      {"other version served", own, "Varnel.exe", bytes_of(own), "下载文件的版本与服务器版本不一致",
       1, mislabelled},
      {"issued 91 days ago", own, "Varnel.exe", next_bytes,
       "版本数据已过期（签发于 " + stale.issued + "，超过 90 天）", 0, stale},
      // Run as "updater.exe --apply-update <plan>", fake_taskkill rejects the options and exits.
      {"updater exits", built("fake_taskkill.exe"), "Varnel.exe", next_bytes, "更新程序未就绪", 1,
       next},
      // child_helper takes --apply-update as a cue to sleep for a minute.
      {"updater never ready", built("child_helper.exe"), "Varnel.exe", next_bytes,
       "更新程序准备超时", 1, next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(c.program, c.name);
    if (c.program.empty())
      fs::remove(site.site.executable.parent_path());
    test::HttpServer server({download(next_version(), c.served)});
    const auto started = std::chrono::steady_clock::now();
    const auto got =
        prepare_update(*parse_update_server(server.url()), c.offer, c.key, site.site, kGoOn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error) << got.error().to_string();
    if (c.program.empty()) {  // the system's reason rides along
      EXPECT_EQ(got.error().chain().size(), 2u) << got.error().to_string();
    }
    EXPECT_EQ(server.request_count(), c.requests);
    if (!c.program.empty()) {
      EXPECT_EQ(names_in(site.site.executable.parent_path()), std::vector{c.name});
    }
    EXPECT_EQ(names_in(site.site.temp), std::vector<std::string>{});
    EXPECT_EQ(process_under(site.site.temp), std::nullopt);
    if (c.error == "更新程序准备超时") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    }
  }
}

TEST(UpdateStage, StoppingDuringTheDownloadLeavesNothingBehind) {
  Site site(built("testkey/Varnel.exe"));
  auto served = download(next_version(), built("next/Varnel.exe"));
  served.answer.pause_at = 100000;
  served.answer.delay = 2s;
  test::HttpServer server({served});
  std::atomic<bool> stopping{false};
  std::thread stop([&] {
    std::this_thread::sleep_for(500ms);
    stopping = true;
  });
  const auto got = prepare_update(*parse_update_server(server.url()),
                                  document_of("next/Varnel.exe"), kTestKey, site.site, stopping);
  stop.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "更新已取消");
  EXPECT_EQ(names_in(site.site.executable.parent_path()), std::vector<std::string>{"Varnel.exe"});
  EXPECT_EQ(names_in(site.site.temp), std::vector<std::string>{});
}

// The whole preparation with the real program as the updater. We are the program it waits for
// and we do not end, so after its 30 s it gives up and says so in a message box. Needs a display.
TEST(UpdateStage, TheUpdaterGetsReadyAndGivesUpWhileWeRun) {
  Site site(built("testkey/Varnel.exe"));
  const std::string original = bytes_of(site.site.executable);
  test::HttpServer server({download(next_version(), built("next/Varnel.exe"))});
  const UpdateDocument offered = document_of("next/Varnel.exe");
  const auto got =
      prepare_update(*parse_update_server(server.url()), offered, kTestKey, site.site, kGoOn);
  ASSERT_TRUE(got) << got.error().to_string();

  const auto folders = names_in(site.site.temp);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with(kStagingFolderPrefix)) << folders[0];
  const fs::path folder = site.site.temp / sys::path_from_utf8(folders[0]);
  EXPECT_EQ(bytes_of(folder / kReadyFileName), "ready");
  EXPECT_EQ(bytes_of(folder / kUpdaterFileName), original);
  const auto plan = parse_update_plan(bytes_of(folder / kPlanFileName));
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->target, site.site.executable);
  EXPECT_EQ(plan->parent, GetCurrentProcessId());
  EXPECT_EQ(plan->offer, offered);
  EXPECT_EQ(plan->staged.parent_path(), site.site.executable.parent_path());
  EXPECT_EQ(bytes_of(plan->staged), bytes_of(built("next/Varnel.exe")));

  const auto pid = process_under(folder);
  ASSERT_TRUE(pid);
  sys::UniqueHandle updater(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, *pid));
  ASSERT_TRUE(updater);
  struct EndIt {
    HANDLE process;
    ~EndIt() { TerminateProcess(process, 1); }
  } end_it{updater.get()};

  // The box is found while it is still being built; its text comes a moment later.
  HWND box = nullptr;
  std::wstring text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sys::narrow(text).ends_with("。") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    box = test::find_window(*pid, L"#32770");
    if (box) {
      text.assign(1024, L'\0');
      text.resize(GetDlgItemTextW(box, 0xFFFF, text.data(), static_cast<int>(text.size())));
    }
  }
  ASSERT_TRUE(box) << "no message box from the updater";
  EXPECT_EQ(sys::narrow(text),
            "更新失败：旧程序尚未退出，已取消替换\n请重新打开原软件，或从官网下载新版。");
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(WaitForSingleObject(updater.get(), 20000), WAIT_OBJECT_0);

  EXPECT_EQ(bytes_of(site.site.executable), original);
  EXPECT_TRUE(fs::exists(plan->staged));
  EXPECT_FALSE(fs::exists(update_backup_path(site.site.executable)));
}

// The updater's checks, run here against a parent that has already ended: the handle we keep
// lets it be opened and waited for at once.
TEST(UpdateStage, TheUpdaterRefusesABadPlan) {
  sys::ChildOptions options;
  options.program = built("child_helper.exe");
  options.args = {"exit", "0"};
  auto parent = sys::Child::spawn(options);
  ASSERT_TRUE(parent) << parent.error().to_string();
  parent->wait();

  struct Case {
    std::string what;
    std::string staged_name;  // beside the target unless `elsewhere`
    bool elsewhere;
    std::string version;
    std::string error;
    bool deleted;           // only a download of ours beside the program is deleted
    bool tampered = false;  // changed after the download was checked
    std::string key = kTestKey;
    std::optional<UpdateDocument> offer = std::nullopt;  // instead of next/data.json
    bool held = false;                                   // open for writing by another program
  };
  const std::string next = document_of("next/Varnel.exe").version;
  const std::string next_bytes = bytes_of(built("next/Varnel.exe"));
  const UpdateDocument stale =
      test::signed_document(next, next_bytes, test::issued_from_now(-91 * 86400));
  const UpdateDocument ahead =
      test::signed_document(next, next_bytes, test::issued_from_now(2 * 86400));
  const std::vector<Case> cases = {
      {"another folder", ".varnel-update-1-2.exe", true, next, "更新路径无效", false},
      {"not a download", "Varnel-next.exe", false, next, "更新文件无效", false},
      {"other version", ".varnel-update-1-2.exe", false, "0.5", "更新文件版本不匹配", true},
      {"changed while staged", ".varnel-update-1-2.exe", false, next,
       "下载文件的 SHA-256 与版本数据不符", true, true},
      {"signed by another key", ".varnel-update-1-2.exe", false, next, "版本数据签名无效", true,
       false, kOtherKey},
      {"issued 91 days ago", ".varnel-update-1-2.exe", false, next,
       "版本数据已过期（签发于 " + stale.issued + "，超过 90 天）", true, false, kTestKey, stale},
      {"issued two days ahead", ".varnel-update-1-2.exe", false, next,
       "版本数据的签发时间 " + ahead.issued + " 晚于本机时间，请检查系统时间", true, false,
       kTestKey, ahead},
      // Whoever holds it could change it after the check: it is not even read.
      {"held open for writing", ".varnel-update-1-2.exe", false, next, "无法读取下载文件", true,
       false, kTestKey, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(built("Varnel.exe"));
    const std::string original = bytes_of(site.site.executable);
    const fs::path folder = c.elsewhere ? site.root.path() / "other" : site.root.path() / "app";
    fs::create_directories(folder);
    const fs::path staged = folder / c.staged_name;
    ASSERT_TRUE(sys::write_file_durably(staged, c.tampered ? flip_a_bit(next_bytes) : next_bytes));
    const fs::path backup = update_backup_path(site.site.executable);
    const fs::path stage = site.site.temp / "Varnel-update-1-2";
    fs::create_directories(stage);
    const fs::path plan = stage / kPlanFileName;
    UpdateDocument offer = c.offer.value_or(document_of("next/Varnel.exe"));
    offer.version = c.version;
    ASSERT_TRUE(sys::write_file_durably(
        plan, update_plan_json({site.site.executable, staged, parent->pid(), offer})));
    sys::UniqueHandle writer;
    if (c.held) {
      writer.reset(CreateFileW(staged.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(writer);
    }

    const auto started = std::chrono::steady_clock::now();
    const auto got = apply_update(plan, c.key);
    writer.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(c.held ? got.error().message() : got.error().to_string(), c.error)
        << got.error().to_string();
    if (c.held) {  // a scanner gets its moment first
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    }
    EXPECT_EQ(bytes_of(stage / kReadyFileName), "ready");
    EXPECT_EQ(bytes_of(site.site.executable), original);
    EXPECT_EQ(fs::exists(staged), !c.deleted);
    EXPECT_FALSE(fs::exists(backup));
  }

  // One updater per program folder: a second one says so and leaves everything alone.
  {
    Site site(built("Varnel.exe"));
    const fs::path staged = site.site.executable.parent_path() / ".varnel-update-1-2.exe";
    ASSERT_TRUE(sys::write_file_durably(staged, next_bytes));
    const fs::path stage = site.site.temp / "Varnel-update-1-2";
    fs::create_directories(stage);
    ASSERT_TRUE(sys::write_file_durably(
        stage / kPlanFileName, update_plan_json({site.site.executable, staged, parent->pid(),
                                                 document_of("next/Varnel.exe")})));
    // A mutex belongs to a thread, and ours would let this thread in again.
    sys::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    sys::UniqueHandle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread other([&] {
      sys::UniqueHandle lock(
          CreateMutexW(nullptr, TRUE, sys::widen(updater_lock_name(site.site.executable)).c_str()));
      SetEvent(taken.get());
      WaitForSingleObject(release.get(), INFINITE);
      ReleaseMutex(lock.get());
    });
    WaitForSingleObject(taken.get(), INFINITE);
    const auto got = apply_update(stage / kPlanFileName, kTestKey);
    SetEvent(release.get());
    other.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "另一个更新正在进行");
    EXPECT_FALSE(fs::exists(stage / kReadyFileName));
    EXPECT_TRUE(fs::exists(staged));
  }

  EXPECT_EQ(apply_update(std::nullopt, kTestKey).error().to_string(), "缺少更新计划");
  test::TempDir dir;
  ASSERT_TRUE(sys::write_file_durably(
      dir.path() / kPlanFileName,
      update_plan_json(
          {dir.path() / "a.exe", dir.path() / "b.exe", 0, {"1.0", "h", 1, "i", "s"}})));
  EXPECT_EQ(apply_update(dir.path() / kPlanFileName, kTestKey).error().to_string(),
            "更新父进程无效");
  EXPECT_FALSE(fs::exists(dir.path() / kReadyFileName));
}

}  // namespace
}  // namespace varnel
