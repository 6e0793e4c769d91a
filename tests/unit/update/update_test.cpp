// Version texts and their order, the file version in an executable's bytes, the server's
// version document, the skipped versions and the last accepted issue date, and the staged
// update's plan, backup, staging folder and leftovers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/pe_image.h"
#include "sys/fs.h"
#include "update/update.h"

namespace varnel {
namespace {

TEST(Version, ParsesTwoToFourNumberedParts) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // none: "版本号格式错误"
  };
  const std::vector<Case> cases = {
      {"v0.4.17", "0.4.17.0"},   {"0.4.17", "0.4.17.0"},      {" 0.4.17 ", "0.4.17.0"},
      {"0.4", "0.4.0.0"},        {"1.2.3.4", "1.2.3.4"},      {"65535.0", "65535.0.0.0"},
      {"1", std::nullopt},       {"1.2.3.4.5", std::nullopt}, {"1.2.x", std::nullopt},
      {"1.70000", std::nullopt}, {"1..2", std::nullopt},      {"vv1.2", std::nullopt},
      {"1.-2", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_version(c.text);
    if (c.canonical) {
      // The streamed operands are evaluated only when the assertion fails, so got.error() is read
      // only when got holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(canonical_text(*got), *c.canonical);
    } else {
      ASSERT_FALSE(got) << c.text;
      // message() is the headline alone, while to_string() may add a cause after ": ", as the next
      // check shows.
      EXPECT_EQ(got.error().message(), "版本号格式错误") << c.text;
    }
  }
  // The cause from the number conversion is kept behind the headline, joined by ": ".
  EXPECT_EQ(parse_version("1.70000").error().to_string(),
            "版本号格式错误: number too large to fit in target type");
}

TEST(Version, ComparesComponentByComponent) {
  // The result is dereferenced unchecked, so this lambda takes only texts that parse.
  const auto v = [](std::string_view t) { return *parse_version(t); };
  EXPECT_LT(v("0.4.16"), v("0.4.16.1"));
  EXPECT_EQ(v("0.4.16"), v("0.4.16.0"));
  EXPECT_LT(v("0.4.16"), v("0.5"));
  EXPECT_GT(v("1.0"), v("0.99.99.99"));

  // A newer offer is made even when the last argument is false, while an equal, older or
  // unparseable offer is refused even when it is true.
  EXPECT_TRUE(should_offer("0.4.17", "0.4.16", {}, false));
  EXPECT_FALSE(should_offer("0.4.16", "0.4.16", {}, true));
  EXPECT_FALSE(should_offer("0.4.15", "0.4.16", {}, true));
  EXPECT_FALSE(should_offer("garbage", "0.4.16", {}, true));
  // A skipped version is offered again only to a check started by hand.
  EXPECT_FALSE(should_offer("v0.4.17", "0.4.16", {"0.4.17.0"}, false));
  EXPECT_TRUE(should_offer("v0.4.17", "0.4.16", {"0.4.17.0"}, true));
}

TEST(Version, IsReadFromAnExecutablesVersionResource) {
  const std::string image = test::pe_image(0, 4, 17, 3);
  auto got = image_file_version(image);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(canonical_text(*got), "0.4.17.3");

  // Every offset in an image is the image's word: damaged or cut short, it has no version, and
  // nothing is read outside it.
  const auto damaged = [&](std::size_t at, std::string bytes) {
    std::string out = image;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Returned when no version block can be located: bad headers, out-of-range offsets, a missing
  // resource or a cut-off file.
  const std::string none = "下载文件没有有效版本信息";
  // Returned when the version block is located but its key, fixed part or signature does not check
  // out.
  const std::string bad = "下载文件版本无效";
  // The optional header begins 24 bytes after the PE header: the 4-byte signature and the 20-byte
  // file header come first.
  const std::size_t opt = test::kPeHeaderAt + 24;
  struct Case {
    std::string what;
    std::string image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an image", "#!/bin/sh\n", none},
      {"empty", "", none},
      {"PE header beyond the end", damaged(0x3C, std::string("\xF0\xFF\x00\x00", 4)), none},
      {"PE header at the very end", damaged(0x3C, std::string("\xFE\x03\x00\x00", 4)), none},
      {"no PE signature", damaged(test::kPeHeaderAt, "NE"), none},
      {"unknown optional header", damaged(opt, std::string("\x0B\x03", 2)), none},
      {"resources outside every section", damaged(opt + 128, std::string("\x00\x50", 2)), none},
      {"resources larger than their section", damaged(opt + 132, std::string("\x00\x10", 2)), none},
      {"no version resource", damaged(test::kResourcesAt + 0x10, std::string(1, '\x03')), none},
      {"a directory entry beyond the end",
       damaged(test::kResourcesAt + 0x14, std::string("\x00\xF0\xFF\x80", 4)), none},
      {"the version data beyond the section",
       damaged(test::kResourcesAt + 0x4C, std::string("\xFF\x01", 2)), none},
      {"another key", damaged(test::kVersionInfoAt + 6, "X"), bad},
      {"no fixed part", damaged(test::kVersionInfoAt + 2, std::string(2, '\0')), bad},
      {"wrong signature", damaged(test::kVersionInfoAt + 40, "\x01"), bad},
      {"cut inside the resources", image.substr(0, test::kVersionInfoAt + 20), none},
  };
  // Each damaged image must be refused with exactly its text; the cut-off image stops 20 bytes
  // into the version data, so lengths read from headers must be checked against the real size.
  for (const auto& c : cases) {
    const auto refused = image_file_version(c.image);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.what;
  }
}

TEST(UpdateServer, HttpsUnlessPlainHttpIsWrittenOutForThisMachine) {
  struct Case {
    std::string text;
    std::optional<UpdateServer> server;
    std::string error = "";  // none: "更新服务器地址无效：" and the text
  };
  // Given when the address is well formed but uses plain HTTP to any other host; the refused
  // spellings show that the host is judged as written.
  const std::string https_only = "更新服务器必须使用 HTTPS";
  const std::vector<Case> cases = {
      {"https://updates.example.com", UpdateServer{true, "updates.example.com", 443}},
      {"updates.example.com", UpdateServer{true, "updates.example.com", 443}},
      {"https://updates.example.com:8443/", UpdateServer{true, "updates.example.com", 8443}},
      {"http://127.0.0.1:8123", UpdateServer{false, "127.0.0.1", 8123}},
      {"http://localhost", UpdateServer{false, "localhost", 80}},
      {"http://LocalHost:81/", UpdateServer{false, "LocalHost", 81}},
      {"http://[::1]:8123", UpdateServer{false, "::1", 8123}},
      {"https://[2001:db8::1]", UpdateServer{true, "2001:db8::1", 443}},
      // Plain HTTP elsewhere, including other spellings that also reach this machine.
      {"http://updates.example.com", std::nullopt, https_only},
      {"http://127.0.0.2:8123", std::nullopt, https_only},
      {"http://2130706433:8123", std::nullopt, https_only},
      {"http://localhost.example.com", std::nullopt, https_only},
      {"http://[::2]", std::nullopt, https_only},
      {"ftp://updates.example.com", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"https://::1", std::nullopt},
      {"https://", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:70000", std::nullopt},
      {"https://host/varnel", std::nullopt},
      {"https://user@host", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_update_server(c.text);
    if (c.server) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.server) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // Without its own text, a case expects the fixed invalid-address prefix followed by the
      // input unchanged.
      EXPECT_EQ(got.error().to_string(),
                c.error.empty() ? "更新服务器地址无效：" + c.text : c.error);
    }
  }
}

// ignore_version stores the canonical text and adds no duplicate. The Varnel folder is not made
// beforehand, so the first write has to create it.
TEST(IgnoredVersions, IgnoringTwiceKeepsOneEntry) {
  test::TempDir tmp;
  const auto path = tmp.path() / "Varnel" / "update.json";
  std::vector<std::string> ignored;
  ASSERT_TRUE(ignore_version("v0.4.17", ignored, path));
  ASSERT_TRUE(ignore_version("0.4.17.0", ignored, path));
  EXPECT_EQ(ignored, std::vector<std::string>{"0.4.17.0"});
  // The file is written with two-space indentation and no final newline.
  EXPECT_EQ(*sys::read_file(path), "{\n  \"ignored_versions\": [\n    \"0.4.17.0\"\n  ]\n}");
  EXPECT_EQ(load_ignored_versions(path), ignored);

  // The copy shows that a failed call leaves the list as it was.
  std::vector<std::string> untouched = ignored;
  // No settings path means no settings folder, so nothing can be saved.
  EXPECT_EQ(ignore_version("0.5", untouched, std::nullopt).error().to_string(), "找不到设置目录");
  EXPECT_EQ(untouched, ignored);
  EXPECT_EQ(ignore_version("nope", untouched, path).error().to_string(), "版本号格式错误");

  // Loading never fails: a file that is not JSON, a missing file and no path all give an empty
  // list.
  ASSERT_TRUE(sys::replace_file(path, "not json"));
  EXPECT_TRUE(load_ignored_versions(path).empty());
  EXPECT_TRUE(load_ignored_versions(tmp.path() / "missing.json").empty());
  EXPECT_TRUE(load_ignored_versions(std::nullopt).empty());
}

TEST(AcceptedIssue, IsKeptBesideUpdateJsonAndOnlyEverRises) {
  test::TempDir tmp;
  const auto settings = tmp.path() / "Varnel" / "update.json";
  const auto file = tmp.path() / "Varnel" / "update-accepted.json";
  // UpdateDocument takes version, sha256, size, issued and signature in that order; only the issue
  // date matters here.
  const auto issued = [](std::string at) { return UpdateDocument{"1.0", "", 1, at, ""}; };
  EXPECT_EQ(load_accepted_issue(settings), std::nullopt);
  ASSERT_TRUE(record_accepted_issue(settings, issued("2025-06-01T08:30:00Z")));
  // The date goes to update-accepted.json in the same folder as update.json, not into update.json.
  EXPECT_EQ(*sys::read_file(file), "{\n  \"issued\": \"2025-06-01T08:30:00Z\"\n}");
  EXPECT_EQ(load_accepted_issue(settings), "2025-06-01T08:30:00Z");
  // An earlier date leaves the later one.
  ASSERT_TRUE(record_accepted_issue(settings, issued("2025-05-01T00:00:00Z")));
  EXPECT_EQ(load_accepted_issue(settings), "2025-06-01T08:30:00Z");
  ASSERT_TRUE(record_accepted_issue(settings, issued("2025-06-02T00:00:00Z")));
  EXPECT_EQ(load_accepted_issue(settings), "2025-06-02T00:00:00Z");
  EXPECT_FALSE(std::filesystem::exists(settings)) << "update.json is the skipped versions' alone";

  // Text that is not JSON, a number and a string that is not a date are each read as no accepted
  // date.
  for (const std::string bad : {"not json", R"({"issued": 5})", R"({"issued": "yesterday"})"}) {
    ASSERT_TRUE(sys::replace_file(file, bad));
    EXPECT_EQ(load_accepted_issue(settings), std::nullopt) << bad;
  }
  EXPECT_EQ(load_accepted_issue(std::nullopt), std::nullopt);
  EXPECT_EQ(record_accepted_issue(std::nullopt, issued("2025-06-01T08:30:00Z")).error().to_string(),
            "找不到设置目录");
}

// update_settings_path reads the environment through the lookup it is given. An absolute
// VARNEL_UI_FILE places update.json beside that file; a relative one is passed over for
// LOCALAPPDATA/Varnel; with neither there is no path.
TEST(IgnoredVersions, LiveBesideUiJsonOrInTheLocalAppData) {
  using Vars = std::map<std::string, std::string>;
  // The lookup answers from the map alone, so the real environment of the test process plays no
  // part.
  const auto where = [](Vars vars) {
    return update_settings_path([vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    });
  };
  EXPECT_EQ(where({{"VARNEL_UI_FILE", "/tmp/x/ui.json"}, {"LOCALAPPDATA", "/l"}}),
            std::filesystem::path("/tmp/x/update.json"));
  EXPECT_EQ(where({{"VARNEL_UI_FILE", "ui.json"}, {"LOCALAPPDATA", "/l"}}),
            std::filesystem::path("/l/Varnel/update.json"));
  EXPECT_EQ(where({{"LOCALAPPDATA", "/l"}}), std::filesystem::path("/l/Varnel/update.json"));
  EXPECT_EQ(where({}), std::nullopt);
}

// The plan holds the target, the staged download, the parent number and the signed document.
// 4294967295 is the largest 32-bit value and must survive the round trip unchanged.
TEST(UpdatePlan, RoundTripsInItsMemberOrder) {
  const UpdatePlan plan{sys::path_from_utf8("C:/程序/Varnel.exe"),
                        sys::path_from_utf8("C:/程序/.varnel-update-7-9.exe"), 4294967295u,
                        UpdateDocument{"v0.4.17", "ab", 5, "2025-06-01T08:30:00Z", "c2ln"}};
  const std::string text = update_plan_json(plan);
  // The text is compact, members follow the struct's order, and the non-ASCII path is written as
  // UTF-8.
  EXPECT_EQ(text, R"({"target":"C:/程序/Varnel.exe","staged":"C:/程序/.varnel-update-7-9.exe",)"
                  R"("parent":4294967295,"version":"v0.4.17","sha256":"ab","size":5,)"
                  R"("issued":"2025-06-01T08:30:00Z","signature":"c2ln"})");
  const auto back = parse_update_plan(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, plan);
  // Members it does not know are no reason to refuse a plan.
  const auto extra = parse_update_plan(R"({"note":1,"version":"1.0","parent":0,"staged":"s",)"
                                       R"("signature":"g","size":1,"sha256":"h","target":"t",)"
                                       R"("issued":"i"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(*extra, (UpdatePlan{"t", "s", 0, {"1.0", "h", 1, "i", "g"}}));
}

// The first member that is missing or of the wrong type is named, in the order target, staged,
// version, sha256, issued, signature. A wrong type reads the same as a missing member.
TEST(UpdatePlan, RefusesWhatItCannotTrust) {
  // signed_ holds the document's signed members and rest adds staged and version, so each case
  // only varies target and parent.
  const std::string signed_ = R"("sha256":"h","size":1,"issued":"i","signature":"g")";
  const std::string rest = R"("staged":"s","version":"1.0",)" + signed_;
  struct Case {
    std::string text;
    std::string error;
  };
  // parent must be a whole number from 0 to 4294967295 and cannot be written as a string. A
  // duplicate member keeps the parser's own text, and a non-object is refused before any member is
  // read.
  const std::vector<Case> cases = {
      {R"({"parent":1,)" + rest + "}", "更新计划无效: 缺少字符串 target"},
      {R"({"target":"t","parent":1,"version":"1.0",)" + signed_ + "}",
       "更新计划无效: 缺少字符串 staged"},
      {R"({"target":"t","parent":1,"staged":"s",)" + signed_ + "}",
       "更新计划无效: 缺少字符串 version"},
      {R"({"target":"t","parent":1,"staged":"s","version":"1.0","size":1,"issued":"i",)"
       R"("signature":"g"})",
       "更新计划无效: 缺少字符串 sha256"},
      {R"({"target":"t","parent":1,"staged":"s","version":"1.0","sha256":"h","size":1,)"
       R"("signature":"g"})",
       "更新计划无效: 缺少字符串 issued"},
      {R"({"target":"t","parent":1,"staged":"s","version":"1.0","sha256":"h","size":1,)"
       R"("issued":"i"})",
       "更新计划无效: 缺少字符串 signature"},
      {R"({"target":"t","parent":1,"staged":"s","version":"1.0","sha256":"h","size":"1",)"
       R"("issued":"i","signature":"g"})",
       "更新计划无效: 缺少整数 size"},
      {R"({"target":7,"parent":1,)" + rest + "}", "更新计划无效: 缺少字符串 target"},
      {R"({"target":"t",)" + rest + "}", "更新计划无效: 缺少 32 位无符号整数 parent"},
      {R"({"target":"t","parent":-1,)" + rest + "}", "更新计划无效: 缺少 32 位无符号整数 parent"},
      {R"({"target":"t","parent":4294967296,)" + rest + "}",
       "更新计划无效: 缺少 32 位无符号整数 parent"},
      {R"({"target":"t","parent":1.5,)" + rest + "}", "更新计划无效: 缺少 32 位无符号整数 parent"},
      {R"({"target":"t","parent":"1",)" + rest + "}", "更新计划无效: 缺少 32 位无符号整数 parent"},
      {R"({"target":"t","target":"u","parent":1,)" + rest + "}",
       "更新计划无效: duplicate member \"target\""},
      {R"(["t"])", "更新计划无效: 不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    const auto got = parse_update_plan(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error) << c.text;
  }
  // For cut-off JSON, only the headline is pinned; the parser's detail after it is not.
  const auto garbage = parse_update_plan("{\"target\":");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "更新计划无效");
}

// update_backup_path replaces only the last extension with ".backup" and appends it when there is
// none.
TEST(UpdatePlan, TheBackupTakesTheExtensionsPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/app/Varnel.exe", "C:/app/Varnel.backup"},
      {"/app/varnel.v2.exe", "/app/varnel.v2.backup"},
      {"/app/Varnel", "/app/Varnel.backup"},
  };
  for (const auto& [target, backup] : cases)
    EXPECT_EQ(update_backup_path(target), std::filesystem::path(backup)) << target;
}

TEST(UpdatePlan, LeftoversAreTheBackupAndDownloadsWhoseProgramHasEnded) {
  // Only ".varnel-update-<pid>-<number>.exe" is accepted, with a lowercase prefix, a pid that fits
  // 32 bits and nothing after ".exe"; the pid is returned.
  EXPECT_EQ(staged_download_owner(".varnel-update-4660-1700000000000000000.exe"), 4660u);
  for (const std::string other :
       {".varnel-update-4660.exe", ".varnel-update--1.exe", ".varnel-update-x-1.exe",
        ".varnel-update-4660-1.exe.part", "varnel-update-4660-1.exe", ".varnel-update-4660-1x.exe",
        ".varnel-update-4294967296-1.exe", ".Varnel-Update-4660-1.exe"})
    EXPECT_EQ(staged_download_owner(other), std::nullopt) << other;

  // update_leftovers keeps the given order of names and picks the target's backup, matched without
  // regard to letter case. It also picks staged downloads whose owner no longer runs;
  // "Other.backup" and the download without a second number are left.
  const std::filesystem::path target = "/app/Varnel.exe";
  const std::vector<std::string> names = {
      "Varnel.exe",
      "varnel.BACKUP",
      ".varnel-update-8-1.exe",
      ".varnel-update-12-2.exe",
      "Other.backup",
      ".varnel-update-8.exe",
      "notes.txt",
  };
  // Only pid 12 counts as running, so ".varnel-update-12-2.exe" stays and the download of pid 8 is
  // a leftover.
  const auto running = [](std::uint32_t pid) { return pid == 12; };
  EXPECT_EQ(
      update_leftovers(target, names, running),
      (std::vector<std::filesystem::path>{"/app/varnel.BACKUP", "/app/.varnel-update-8-1.exe"}));

  // Every process asks after the same folder by the same name, however it spells the path.
  const std::string lock = updater_lock_name("C:/Program Files/Varnel/Varnel.exe");
  // Sixteen characters follow the fixed prefix. The same folder in other letter case and with
  // another file name gives the same name, and another folder gives another.
  EXPECT_TRUE(lock.starts_with("Local\\Varnel-updater-")) << lock;
  EXPECT_EQ(lock.size(), std::string("Local\\Varnel-updater-").size() + 16);
  EXPECT_EQ(updater_lock_name("c:/program files/varnel/Other.exe"), lock);
  EXPECT_NE(updater_lock_name("C:/Program Files/Varnel2/Varnel.exe"), lock);
}

// The plan must be plan.json in a Varnel-update folder directly inside temp. Letter case of the
// temp path is ignored, but a ".." step is refused rather than resolved.
TEST(UpdatePlan, OnlyAStagingFolderDirectlyInTempIsOurs) {
  const std::filesystem::path temp = "/t/Temp";
  struct Case {
    std::string plan;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"/t/Temp/Varnel-update-12-345/plan.json", true},
      {"/t/temp/Varnel-update-12-345/plan.json", true},
      {"/t/Temp/x/../Varnel-update-12-345/plan.json", false},
      {"/t/Temp/Varnel-update-12-345/ready", false},
      {"/t/Temp/Other-update-12-345/plan.json", false},
      {"/t/Temp/sub/Varnel-update-12-345/plan.json", false},
      {"/t/Varnel-update-12-345/plan.json", false},
      {"/elsewhere/Varnel-update-12-345/plan.json", false},
      {"Varnel-update-12-345/plan.json", false},
      {"plan.json", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_staging_plan(c.plan, temp), c.ours) << c.plan;
  // The system's temporary folder comes with a trailing separator.
  EXPECT_TRUE(is_staging_plan("/t/Temp/Varnel-update-1-2/plan.json", "/t/Temp/"));
  // The new version finds the updater's event by the same plan path.
  EXPECT_EQ(update_started_event_name("/t/Temp/Varnel-update-12-345/plan.json"),
            "Local\\Varnel-update-12-345-started");
}

TEST(UpdatePlan, CleanupRemovesOnlyAStagingFolder) {
  test::TempDir temp;
  test::TempDir elsewhere;
  // Each staged folder gets the updater, plan and ready files, and the plan's path is returned as
  // cleanup_staging expects.
  const auto stage = [](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const char* name : {kUpdaterFileName, kPlanFileName, kReadyFileName})
      EXPECT_TRUE(sys::replace_file(folder / name, "x"));
    return folder / kPlanFileName;
  };

  const auto ours = temp.path() / "Varnel-update-1-2";
  cleanup_staging(stage(ours), temp.path());
  EXPECT_FALSE(std::filesystem::exists(ours));

  // A folder it did not create keeps everything.
  const auto outside = elsewhere.path() / "Varnel-update-1-2";
  cleanup_staging(stage(outside), temp.path());
  // All three files remain, since the folder does not lie directly inside temp.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                          std::filesystem::directory_iterator()),
            3);

  // Something of somebody else's in the folder keeps the folder.
  const auto shared = temp.path() / "Varnel-update-3-4";
  const auto plan = stage(shared);
  ASSERT_TRUE(sys::replace_file(shared / "notes.txt", "mine"));
  // The updater and the plan go; the foreign file stays, and so does the folder that holds it.
  cleanup_staging(plan, temp.path());
  EXPECT_TRUE(std::filesystem::exists(shared / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(shared / kUpdaterFileName));
  EXPECT_FALSE(std::filesystem::exists(plan));
}

}  // namespace
}  // namespace varnel
