// The account store: data locations, display forms, identity parsing, the index file format,
// safe replacement, and registration, import and switch preparation on real files in a fresh
// temporary folder per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "store/store.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The largest `added_at` the index must load, save and load again unchanged.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- Helpers

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  // The name joins the process id, a counter within this process and the test name. This keeps
  // parallel test runs and several folders in one test apart. Removing first clears a folder left
  // by an earlier run that drew the same name.
  TempDir() {
    static int counter = 0;
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("varnel-store-" + std::to_string(sys::current_process_id()) + "-" +
             std::to_string(++counter) + "-" + (test ? test->name() : "x"));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The `error_code` overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Test fixtures are written directly, so that a fault in sys::replace_file cannot hide behind them.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // `trunc` makes a shorter fixture fully replace a longer one written earlier at the same path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // An ASSERT in a void helper returns from the helper only; the failure is still recorded for the
  // test.
  ASSERT_TRUE(out.good()) << sys::path_text(path);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The iterators copy every byte, NUL and CR included. A missing file reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, so that comparisons do not depend on the order the directory iterator yields.
  std::sort(names.begin(), names.end());
  return names;
}

// Every file and folder below `root` with its content, to show that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Keys use `generic_string`, so separators are '/' on both platforms. A folder maps to "<dir>",
  // so even a new empty folder changes the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).generic_string()] =
        entry.is_directory() ? "<dir>" : read_bytes(entry.path());
  }
  return out;
}

// header.payload.signature; nothing checks the signature.
std::string forge_jwt(const Json& claims) {
  // The header declares no algorithm and the third segment is a fixed string. The parser under
  // test reads only the middle segment.
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(claims.dump()) +
         ".c2ln";
}

std::string id_token(const Json& auth, const std::optional<std::string>& email = std::nullopt) {
  // Fields go under `kAuthClaim`, where the store looks for account data. The e-mail sits at the
  // top level and is left out when not given.
  Json claims = {{std::string(kAuthClaim), auth}};
  if (email)
    claims["email"] = *email;
  return forge_jwt(claims);
}

std::string auth_json(const Json& tokens) {
  // A null OPENAI_API_KEY next to a tokens object is the ChatGPT-login shape. The API-key shape is
  // tested further down.
  return Json{{"OPENAI_API_KEY", nullptr}, {"tokens", tokens}}.dump(2);
}

// An auth.json shaped as Codex writes it after a ChatGPT login.
std::string credential(const std::string& id,
                       const std::optional<std::string>& email,
                       const std::string& refresh_token = "rt-1") {
  // One token serves as both the ID token and the access token, so both carry the same account ID
  // and plan.
  const std::string token =
      id_token({{"chatgpt_account_id", id}, {"chatgpt_plan_type", "plus"}}, email);
  return auth_json({{"id_token", token},
                    {"access_token", token},
                    {"refresh_token", refresh_token},
                    {"account_id", id}});
}

std::string describe(const std::optional<std::string>& value) {
  // The quotes tell an empty string ("") apart from an absent value (none).
  return value ? "\"" + *value + "\"" : "none";
}

std::string describe(const Identity& identity) {
  // Identities are compared through this text, so a failing case prints all four fields at once.
  return "id=" + identity.account_id + " email=" + describe(identity.email) +
         " plan=" + describe(identity.plan_type) + " until=" + describe(identity.active_until);
}

// ---- Data locations

TEST(DataPaths, ResolvedFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    fs::path data_home;
    fs::path codex_home;
    std::string error;
  };
  // Windows-style strings are used as plain text. The expected paths are built from them with `/`,
  // so the cases hold on any platform.
  const fs::path local("C:\\Users\\a\\AppData\\Local");
  const fs::path profile("C:\\Users\\a");
  const Env base = {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"},
                    {"USERPROFILE", "C:\\Users\\a"}};
  // `std::map::insert` keeps keys already present, so values given in `extra` override `base`. For
  // example, with({{"LOCALAPPDATA", ""}}) keeps the empty value, and then the names in `removed`
  // are erased.
  auto with = [&base](Env extra, std::vector<std::string> removed = {}) {
    extra.insert(base.begin(), base.end());
    for (const auto& name : removed)
      extra.erase(name);
    return extra;
  };
  // The data home defaults to LOCALAPPDATA/Varnel and the Codex home to USERPROFILE/.codex.
  // VARNEL_DATA_HOME and CODEX_HOME replace them verbatim when non-empty. A base variable that is
  // missing or empty is an error whenever it is still needed.
  const std::vector<Case> cases = {
      {"defaults", base, local / "Varnel", profile / ".codex", ""},
      {"overrides used unchanged, relative too",
       with({{"VARNEL_DATA_HOME", "rel\\data"}, {"CODEX_HOME", "D:\\codex"}}),
       fs::path("rel\\data"), fs::path("D:\\codex"), ""},
      {"empty overrides count as unset", with({{"VARNEL_DATA_HOME", ""}, {"CODEX_HOME", ""}}),
       local / "Varnel", profile / ".codex", ""},
      {"CODEX_HOME makes USERPROFILE unnecessary",
       with({{"CODEX_HOME", "D:\\codex"}}, {"USERPROFILE"}), local / "Varnel",
       fs::path("D:\\codex"), ""},
      {"non-ASCII profile",
       {{"LOCALAPPDATA", "C:\\用户\\张三\\Local"}, {"USERPROFILE", "C:\\用户\\张三"}},
       fs::path(u8"C:\\用户\\张三\\Local") / "Varnel",
       fs::path(u8"C:\\用户\\张三") / ".codex",
       ""},
      {"LOCALAPPDATA required even with VARNEL_DATA_HOME",
       with({{"VARNEL_DATA_HOME", "D:\\v"}, {"CODEX_HOME", "D:\\c"}}, {"LOCALAPPDATA"}),
       {},
       {},
       "找不到 LOCALAPPDATA 环境变量"},
      {"USERPROFILE missing", with({}, {"USERPROFILE"}), {}, {}, "找不到 USERPROFILE 环境变量"},
      // An empty base would put the data in whatever folder we were started from.
      {"empty LOCALAPPDATA", with({{"LOCALAPPDATA", ""}}), {}, {}, "找不到 LOCALAPPDATA 环境变量"},
      {"empty USERPROFILE", with({{"USERPROFILE", ""}}), {}, {}, "找不到 USERPROFILE 环境变量"},
      {"USERPROFILE missing, CODEX_HOME empty",
       with({{"CODEX_HOME", ""}}, {"USERPROFILE"}),
       {},
       {},
       "找不到 USERPROFILE 环境变量"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup passes an empty value through unchanged, so treating empty as unset is left to
    // `resolve_data_paths` itself.
    const auto paths =
        resolve_data_paths([&c](const std::string& name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          if (it == c.env.end())
            return std::nullopt;
          return it->second;
        });
    if (!c.error.empty()) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(paths) << paths.error().to_string();
    EXPECT_EQ(paths->data_home, c.data_home);
    EXPECT_EQ(paths->codex_home, c.codex_home);
  }
}

TEST(DataPaths, AccountFolderNames) {
  struct Case {
    std::string id;
    std::string folder;
  };
  // Every code point other than an ASCII letter, a digit or '-' becomes one '_'. So "用户x" gives
  // "__x" and "é😀" gives "__" whatever their byte lengths. An empty ID gives an empty folder name.
  const std::vector<Case> cases = {
      {"abc-XYZ-019", "abc-XYZ-019"},
      {"org.team/1", "org_team_1"},
      {"a\\b c", "a_b_c"},
      {"../x", "___x"},
      {"用户x", "__x"},
      {"é😀", "__"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(account_folder_name(c.id), c.folder);
  }
  // Saved copies live at profiles/<folder>/auth.json, with the folder name made as above. The
  // index sits at the top of the data home, and the active credential is auth.json directly in the
  // home given.
  const fs::path home("D:\\data");
  EXPECT_EQ(saved_credential_path(home, "a.b"), home / "profiles" / "a_b" / "auth.json");
  EXPECT_EQ(index_path(home), home / "index.json");
  EXPECT_EQ(active_credential_path(home), home / "auth.json");
}

// ---- Display forms

TEST(Display, ShortIdAndAccountLabel) {
  struct IdCase {
    std::string id;
    std::string shown;
  };
  // Up to eight code points are kept and "…" marks a cut. The Chinese cases show that the count is
  // in code points, not bytes.
  const std::vector<IdCase> ids = {
      {"", ""},
      {"12345678", "12345678"},
      {"123456789", "12345678…"},
      {"一二三四五六七八", "一二三四五六七八"},
      {"一二三四五六七八九", "一二三四五六七八…"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(short_id(c.id), c.shown);
  }

  struct LabelCase {
    std::optional<std::string> email;
    std::string label;
  };
  // An e-mail with any non-blank character is shown as written. An e-mail that is absent, empty or
  // only spaces, including the ideographic space U+3000, falls back to the short ID, so
  // "acc-123456789" shows as "acc-1234…".
  const std::vector<LabelCase> labels = {
      {"a@example.com", "a@example.com"},
      {" a@example.com ", " a@example.com "},  // shown untrimmed
      {std::nullopt, "acc-1234…"},
      {"", "acc-1234…"},
      {"   ", "acc-1234…"},
      {"\u3000", "acc-1234…"},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(describe(c.email));
    EXPECT_EQ(account_label({"acc-123456789", c.email, 0, std::nullopt}), c.label);
  }
}

TEST(Display, PlanBadge) {
  // Known plans become upper case. Any other plan passes through unchanged, and no plan gives no
  // badge.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"pro", "PRO"},   {"plus", "PLUS"},         {"team", "TEAM"},
      {"free", "FREE"}, {"business", "business"}, {std::nullopt, std::nullopt},
  };
  for (const auto& [plan, badge] : cases) {
    SCOPED_TRACE(describe(plan));
    EXPECT_EQ(plan_badge(plan), badge);
  }
}

// ---- Credentials and identity

TEST(Credential, ParsesIdentity) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Identity> identity;
    std::string error;
  };
  const Json claim_id = {{"chatgpt_account_id", "acc-claim"}};
  auto until = [](const std::string& value) {
    return auth_json({{"account_id", "acc-1"},
                      {"id_token", id_token({{"chatgpt_subscription_active_until", value}})}});
  };
  const Identity only_id{"acc-1", std::nullopt, std::nullopt, std::nullopt};
  // The header is just "{}" and the payload carries trailing '=' padding; the case checks that
  // such padding is tolerated.
  const std::string padded_token =
      base64url_encode("{}") + "." +
      base64url_encode(
          Json{{"email", "p@example.com"}, {std::string(kAuthClaim), claim_id}}.dump()) +
      "==.sig";
  const std::string no_tokens = "auth.json 里没有 tokens，可能不是 ChatGPT 登录格式";
  const std::string no_id = "凭证里找不到账号 ID";

  // The account ID is tokens.account_id when it is a non-empty string, and the claim's
  // chatgpt_account_id otherwise. The plan is lower-cased. The "until" date is kept only when its
  // first ten bytes have the form YYYY-MM-DD, as "2026-01-05T10:00:00Z" gives "2026-01-05". An
  // unreadable id_token only loses the optional fields, while bad JSON, no tokens object or no ID
  // at all is an error.
  const std::vector<Case> cases = {
      {"all claims; tokens.account_id beats the claim",
       auth_json(
           {{"account_id", "acc-tokens"},
            {"id_token", id_token({{"chatgpt_account_id", "acc-claim"},
                                   {"chatgpt_plan_type", "Plus"},
                                   {"chatgpt_subscription_active_until", "2026-01-05T10:00:00Z"}},
                                  "a@example.com")}}),
       Identity{"acc-tokens", "a@example.com", "plus", "2026-01-05"}, ""},
      {"ID from the claim", auth_json({{"id_token", id_token(claim_id)}}),
       Identity{"acc-claim", std::nullopt, std::nullopt, std::nullopt}, ""},
      {"non-string account_id falls back to the claim",
       auth_json({{"account_id", 42}, {"id_token", id_token(claim_id)}}),
       Identity{"acc-claim", std::nullopt, std::nullopt, std::nullopt}, ""},
      {"empty account_id falls back to the claim",
       auth_json({{"account_id", ""}, {"id_token", id_token(claim_id)}}),
       Identity{"acc-claim", std::nullopt, std::nullopt, std::nullopt}, ""},
      {"id_token not a JWT", auth_json({{"account_id", "acc-1"}, {"id_token", "opaque"}}), only_id,
       ""},
      {"id_token payload not JSON",
       auth_json({{"account_id", "acc-1"}, {"id_token", "e30." + base64url_encode("nope") + ".x"}}),
       only_id, ""},
      {"padded payload", auth_json({{"id_token", padded_token}}),
       Identity{"acc-claim", "p@example.com", std::nullopt, std::nullopt}, ""},
      {"plan kept when not a known badge",
       auth_json(
           {{"account_id", "acc-1"}, {"id_token", id_token({{"chatgpt_plan_type", "Business"}})}}),
       Identity{"acc-1", std::nullopt, "business", std::nullopt}, ""},
      {"date alone", until("2026-01-05"),
       Identity{"acc-1", std::nullopt, std::nullopt, "2026-01-05"}, ""},
      {"date too short", until("2026-01-0"), only_id, ""},
      {"fifth character not a dash", until("2026/01/05"), only_id, ""},
      {"ten characters but not ten bytes", until("二〇二六-01-05"), only_id, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + auth_json({{"account_id", "acc-1"}}), only_id, ""},
      {"not JSON", "{\"tokens\":", std::nullopt, "auth.json 不是合法 JSON"},
      {"empty file", "", std::nullopt, "auth.json 不是合法 JSON"},
      {"no tokens", R"({"OPENAI_API_KEY":"sk-x"})", std::nullopt, no_tokens},
      {"tokens null (API-key login)", R"({"OPENAI_API_KEY":"sk-x","tokens":null})", std::nullopt,
       no_tokens},
      {"top level not an object", "[]", std::nullopt, no_tokens},
      {"no ID anywhere", auth_json({{"id_token", id_token({{"chatgpt_plan_type", "pro"}})}}),
       std::nullopt, no_id},
      {"empty tokens", auth_json(Json::object()), std::nullopt, no_id},
      {"empty IDs everywhere",
       auth_json({{"account_id", ""}, {"id_token", id_token({{"chatgpt_account_id", ""}})}}),
       std::nullopt, no_id},
      {"claim ID not a string", auth_json({{"id_token", id_token({{"chatgpt_account_id", 7}})}}),
       std::nullopt, no_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_credential(c.bytes);
    if (c.identity) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(describe(*parsed), describe(*c.identity));
    } else {
      // The streamed text is built only when the assertion fails, that is, when `parsed` holds an
      // identity.
      ASSERT_FALSE(parsed) << describe(*parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // The parser's own words stay as the cause.
  EXPECT_EQ(parse_credential("{").error().chain().size(), 2u);
}

TEST(Credential, AccountIdFromAccessToken) {
  // A payload with the account ID under `kAuthClaim`. Only the second dot-separated segment is
  // read, so "h." + payload needs no signature part.
  const std::string payload =
      base64url_encode(Json{{std::string(kAuthClaim), {{"chatgpt_account_id", "acc-1"}}}}.dump());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {id_token({{"chatgpt_account_id", "acc-1"}}), "acc-1"},
      {"h." + payload, "acc-1"},                                     // no signature part
      {forge_jwt({{"chatgpt_account_id", "acc-1"}}), std::nullopt},  // not under the auth claim
      {id_token({{"chatgpt_account_id", 7}}), std::nullopt},
      {forge_jwt({{std::string(kAuthClaim), "acc-1"}}), std::nullopt},
      {"opaque", std::nullopt},
      {"a.!!!.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [token, id] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(account_id_from_access_token(token), id);
  }
}

// ---- Account index format

TEST(Index, CorruptFilesAreRejected) {
  // Each text breaks one rule. The version must be present and must be an unsigned integer below
  // 2^32. Duplicate keys and trailing text are refused. `accounts` must be an array of objects,
  // each with a string `id` and a non-negative integer `added_at` that fits 64 bits. `email` must
  // be a string or null, and `last_used_at` an integer.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      R"({"active":null,"accounts":[]})",
      R"({"version":"1"})",
      R"({"version":-1})",
      R"({"version":1.0})",
      R"({"version":4294967296})",
      R"({"version":1,"version":1})",
      R"({"version":1} trailing)",
      R"({"version":1,"active":5})",
      R"({"version":1,"accounts":{}})",
      R"({"version":1,"accounts":[1]})",
      R"({"version":1,"accounts":[{"id":"a","added_at":1,"added_at":1}]})",
      R"({"version":1,"accounts":[{"id":"a"}]})",
      R"({"version":1,"accounts":[{"added_at":1}]})",
      R"({"version":1,"accounts":[{"id":7,"added_at":1}]})",
      R"({"version":1,"accounts":[{"id":"a","email":1,"added_at":1}]})",
      R"({"version":1,"accounts":[{"id":"a","added_at":-1}]})",
      R"({"version":1,"accounts":[{"id":"a","added_at":"1"}]})",
      R"({"version":1,"accounts":[{"id":"a","added_at":1,"last_used_at":"2"}]})",
      R"({"version":1,"accounts":[{"id":"a","added_at":18446744073709551616}]})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    const auto index = parse_index(text);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), "index.json 内容损坏");
    EXPECT_GE(index.error().chain().size(), 2u) << "the parser's message is kept as the cause";
  }
}

TEST(Index, GoodFilesLoadAndUnknownMembersAreDropped) {
  struct Case {
    std::string text;
    AccountIndex index;
  };
  // A leading BOM is skipped. `{"version":1}` alone equals the default index. `active` need not
  // name a listed account. Member order is free, a null e-mail reads as none and an absent
  // `last_used_at` as none.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"version\":1}", AccountIndex{}},
      {R"({"version":4294967295,"active":"ghost","accounts":[]})",
       AccountIndex{4294967295u, "ghost", {}}},
      {R"({"extra":{"nested":[1]},
           "accounts":[{"note":"x","added_at":18446744073709551615,"id":"a","email":null},
                       {"id":"b","email":"b@example.com","added_at":0,"last_used_at":9}],
           "active":"b","version":3})",
       AccountIndex{
           3, "b", {{"a", std::nullopt, kU64Max, std::nullopt}, {"b", "b@example.com", 0, 9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto index = parse_index(c.text);
    ASSERT_TRUE(index) << index.error().to_string();
    // Both the text and `==` are checked, and then the written text is parsed again to show that
    // the round trip loses nothing.
    EXPECT_EQ(serialize_index(*index), serialize_index(c.index));
    EXPECT_TRUE(*index == c.index);
    const auto text = serialize_index(*index);
    for (const char* gone : {"extra", "nested", "note"}) {
      EXPECT_EQ(text.find(gone), std::string::npos) << text;
    }
    const auto again = parse_index(text);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(*again == c.index);
  }
}

TEST(Index, SerialisedTextIsExact) {
  const AccountIndex index{
      1,
      "acc-2",
      {{"acc-1", "a@example.com", 100, std::nullopt}, {"acc-2", std::nullopt, 200, 300}}};
  // Layout is fixed: two-space indent, keys in this order, null for every absent optional, and no
  // final newline.
  EXPECT_EQ(serialize_index(index),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active\": \"acc-2\",\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"acc-1\",\n"
            "      \"email\": \"a@example.com\",\n"
            "      \"added_at\": 100,\n"
            "      \"last_used_at\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"acc-2\",\n"
            "      \"email\": null,\n"
            "      \"added_at\": 200,\n"
            "      \"last_used_at\": 300\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(serialize_index(AccountIndex{}),
            "{\n  \"version\": 1,\n  \"active\": null,\n  \"accounts\": []\n}");
}

// ---- Files

class StoreFiles : public testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(StoreFiles, LoadIndexWithoutFileCreatesNothing) {
  const auto data_home = tmp_.path() / "data";
  // A missing index reads as the default one without creating the data home.
  const auto index = load_index(data_home);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_TRUE(*index == AccountIndex{});
  EXPECT_FALSE(fs::exists(data_home));

  // A file that exists but cannot be read is an error, not a new index.
  fs::create_directories(index_path(data_home));
  const auto unreadable = load_index(data_home);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "读取 index.json 失败");
  EXPECT_EQ(unreadable.error().chain().size(), 2u);
}

TEST_F(StoreFiles, SaveAndLoadRoundTrip) {
  const auto data_home = tmp_.path() / "data";
  const AccountIndex index{
      9,
      "acc-2",
      {{"acc-1", "用户@例子.com", kU64Max, 1}, {"acc-2", std::nullopt, 2, std::nullopt}}};
  // Saving also creates the profiles folder, and no temporary file is left next to index.json.
  ASSERT_TRUE(save_index(data_home, index));
  EXPECT_EQ(read_bytes(index_path(data_home)), serialize_index(index));
  EXPECT_EQ(names_in(data_home), (std::vector<std::string>{"index.json", "profiles"}));
  const auto loaded = load_index(data_home);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(*loaded == index);
}

TEST_F(StoreFiles, ReplaceFileWritesExactBytesIntoNewFolders) {
  const auto target = tmp_.path() / "new" / "deeper" / "blob.json";
  // NUL, CR LF and high bytes must land exactly, with no newline translation. The longer earlier
  // content must not show through.
  const std::string bytes = "a\0b\xFF\xFE\r\n\x80"s;
  ASSERT_TRUE(sys::replace_file(target, "older content, longer than the new one"));
  ASSERT_TRUE(sys::replace_file(target, bytes));
  EXPECT_EQ(read_bytes(target), bytes);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"blob.json"});

  // A bare file name has no parent folder to hold a temporary, so the call is refused.
  const auto no_parent = sys::replace_file("blob.json", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "目标路径没有父目录");
}

TEST_F(StoreFiles, ReplaceFileFailedMoveKeepsOldTarget) {
  // A non-empty folder cannot be replaced by a file on either platform.
  const auto target = tmp_.path() / "taken";
  write_bytes(target / "keep.txt", "keep");
  // The rename fails because a non-empty folder is in the way. The message names the target, the
  // folder and its file survive, and no temporary is left behind.
  const auto replaced = sys::replace_file(target, "new");
  ASSERT_FALSE(replaced);
  const auto& message = replaced.error().message();
  EXPECT_TRUE(message.starts_with("原子替换失败：")) << message;
  EXPECT_NE(message.find(" → " + sys::path_text(target) + "（"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_bytes(target / "keep.txt"), "keep");
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"taken"});
}

// A writer killed between its temporary file and the rename leaves that file; the next write of
// the target clears it, but not a temporary of a process still running (ours) nor other files.
TEST_F(StoreFiles, ReplaceFileClearsTemporariesOfWritersThatAreGone) {
  const auto target = tmp_.path() / "index.json";
  // The temporary form is <target>.tmp<pid>.<n>; this one carries our own process id, so it must
  // be kept.
  const std::string ours = "index.json.tmp" + std::to_string(sys::current_process_id()) + ".7";
  for (const char* name :
       {"index.json.tmp4294967294.1", "index.json.bak", "auth.json.tmp4294967294.1"})
    write_bytes(tmp_.path() / name, "x");
  write_bytes(tmp_.path() / ours, "x");
  ASSERT_TRUE(sys::replace_file(target, "{}"));
  // Only the stray index.json temporary is removed. The auth.json one belongs to another target,
  // index.json.bak is not of the temporary form, and ours belongs to a running process.
  EXPECT_EQ(names_in(tmp_.path()),
            (std::vector<std::string>{"auth.json.tmp4294967294.1", "index.json", "index.json.bak",
                                      ours}));
}

TEST_F(StoreFiles, ReadActiveCredential) {
  // With no auth.json the error names the full path that was looked at.
  const auto missing = read_active_credential(tmp_.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "活动目录里没有 auth.json：" + sys::path_text(tmp_.path() / "auth.json"));

  const std::string bytes = "\xEF\xBB\xBF" + credential("acc-1", "a@example.com") + "\n";
  write_bytes(tmp_.path() / "auth.json", bytes);
  const auto active = read_active_credential(tmp_.path());
  ASSERT_TRUE(active) << active.error().to_string();
  // The bytes are returned verbatim, BOM and trailing newline included, while the identity is
  // still parsed from them.
  EXPECT_EQ(active->bytes, bytes);
  EXPECT_EQ(active->identity.account_id, "acc-1");
  EXPECT_EQ(active->identity.email, "a@example.com");
}

// ---- Registration and import

// A data home and a Codex home below one root; logging in writes the Codex home's auth.json.
struct World {
  explicit World(const fs::path& root) : paths{root / "data", root / "codex"} {}

  // Writes the Codex home's auth.json, as a Codex login would.
  void log_in(const std::string& bytes) const {
    write_bytes(active_credential_path(paths.codex_home), bytes);
  }
  void register_login(const std::string& id, const std::optional<std::string>& email) const {
    log_in(credential(id, email));
    // Registers whatever the Codex home holds: it becomes the active account, and its bytes become
    // the saved copy.
    const auto record = register_current_login(paths);
    ASSERT_TRUE(record) << record.error().to_string();
  }
  AccountIndex index() const {
    auto index = load_index(paths.data_home);
    EXPECT_TRUE(index) << index.error().to_string();
    // After a failed load the default index is returned, so the test can go on to report more.
    return index ? *index : AccountIndex{};
  }
  std::string saved(const std::string& id) const {
    return read_bytes(saved_credential_path(paths.data_home, id));
  }

  DataPaths paths;
};

TEST_F(StoreFiles, RegisterTwiceKeepsOneRecordAndItsTimes) {
  const World w(tmp_.path());
  w.register_login("acc-1", "a@example.com");
  auto index = w.index();
  ASSERT_EQ(index.accounts.size(), 1u);
  EXPECT_EQ(index.active, "acc-1");
  // A fresh registration stamps a non-zero `added_at`.
  EXPECT_GT(index.accounts[0].added_at, 0u);
  EXPECT_EQ(w.saved("acc-1"), read_bytes(active_credential_path(w.paths.codex_home)));

  // Times that a fresh registration could not produce, to see that they survive.
  index.accounts[0].added_at = 1;
  index.accounts[0].last_used_at = 5;
  ASSERT_TRUE(save_index(w.paths.data_home, index));

  w.register_login("acc-2", "b@example.com");
  const std::string refreshed = credential("acc-1", "new@example.com", "rt-2");
  w.log_in(refreshed);
  const auto again = register_current_login(w.paths);
  ASSERT_TRUE(again) << again.error().to_string();
  // Re-registering acc-1 keeps its times 1 and 5 but takes the new e-mail, and it makes acc-1
  // active again.
  EXPECT_TRUE(*again == (AccountRecord{"acc-1", "new@example.com", 1, 5}));

  index = w.index();
  EXPECT_EQ(index.active, "acc-1");
  ASSERT_EQ(index.accounts.size(), 2u);
  // The record keeps its first place; acc-2, registered later, stays after it.
  EXPECT_TRUE(index.accounts[0] == *again);
  EXPECT_EQ(index.accounts[1].id, "acc-2");
  EXPECT_EQ(w.saved("acc-1"), refreshed);

  // A credential without an e-mail clears the stored one.
  w.register_login("acc-1", std::nullopt);
  EXPECT_EQ(w.index().accounts[0].email, std::nullopt);
}

TEST_F(StoreFiles, RemovingAnAccountRefusesTheActiveOneAndKeepsTheRest) {
  const World w(tmp_.path());
  w.register_login("acc-2", "b@example.com");
  w.register_login("acc-1", "a@example.com");
  const auto before = w.index();

  // `remove_account` refuses the active account and an unknown ID, and in both cases leaves the
  // index untouched.
  EXPECT_EQ(remove_account(w.paths.data_home, "acc-1").error().to_string(),
            "当前账号不能删除，请先切换到其它账号");
  EXPECT_EQ(remove_account(w.paths.data_home, "acc-9").error().to_string(), "找不到该账号");
  EXPECT_TRUE(w.index() == before);

  ASSERT_TRUE(remove_account(w.paths.data_home, "acc-2"));
  // Removing from the index and deleting the saved folder are separate calls; after both, the
  // folder of acc-2 is gone.
  ASSERT_TRUE(delete_saved_credential(w.paths.data_home, "acc-2"));
  const auto after = w.index();
  ASSERT_EQ(after.accounts.size(), 1u);
  EXPECT_EQ(after.accounts[0].id, "acc-1");
  EXPECT_EQ(after.active, "acc-1");
  EXPECT_FALSE(fs::exists(saved_credential_path(w.paths.data_home, "acc-2").parent_path()));
  EXPECT_EQ(w.saved("acc-1"), read_bytes(active_credential_path(w.paths.codex_home)));
}

TEST_F(StoreFiles, ImportLeavesTheActiveLoginAlone) {
  const World w(tmp_.path());
  w.register_login("acc-1", "a@example.com");
  const auto codex_before = snapshot(w.paths.codex_home);

  const auto file = tmp_.path() / "downloads" / "b.json";
  const std::string bytes = credential("acc-2", "b@example.com");
  write_bytes(file, bytes);
  // Import adds a record at the end and saves the bytes as they are. It neither changes `active`
  // nor touches the Codex home.
  const auto record = import_credential_file(w.paths, file);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->id, "acc-2");
  EXPECT_EQ(record->email, "b@example.com");

  const auto index = w.index();
  EXPECT_EQ(index.active, "acc-1");
  ASSERT_EQ(index.accounts.size(), 2u);
  EXPECT_TRUE(index.accounts[1] == *record);
  EXPECT_EQ(w.saved("acc-2"), bytes);
  EXPECT_EQ(snapshot(w.paths.codex_home), codex_before);
}

TEST_F(StoreFiles, ImportRefusesWhatIsNotACredential) {
  const World w(tmp_.path() / "home");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    std::string message;
    std::string cause;
  };
  // A file that is not a credential is refused with a fixed message, and the parser's reason is
  // kept as the second entry. A missing file is reported with its path.
  const std::vector<Case> cases = {
      {"API-key login", R"({"OPENAI_API_KEY":"sk-test","tokens":null})",
       "这个文件不是有效的 Codex auth.json", "auth.json 里没有 tokens，可能不是 ChatGPT 登录格式"},
      {"not JSON", "hello", "这个文件不是有效的 Codex auth.json", "auth.json 不是合法 JSON"},
      {"missing file", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp_.path() / "in.json";
    fs::remove(file);
    if (c.content)
      write_bytes(file, *c.content);
    const auto record = import_credential_file(w.paths, file);
    ASSERT_FALSE(record);
    if (c.content) {
      EXPECT_EQ(record.error().message(), c.message);
      ASSERT_GE(record.error().chain().size(), 2u);
      EXPECT_EQ(record.error().chain()[1], c.cause);
    } else {
      EXPECT_EQ(record.error().message(), "读取失败：" + sys::path_text(file));
    }
    // A failed import creates neither a data home nor a Codex home.
    EXPECT_FALSE(fs::exists(tmp_.path() / "home"));
  }
}

// ---- Switch preparation

// Three registered accounts; the last one registered is the active one. The IDs and e-mails
// overlap on purpose so that each resolution pass decides something the next would get wrong.
World three_accounts(const fs::path& root) {
  // After these three, acc-3333 is active. "al" is both an ID and a piece of both other e-mails.
  World w(root);
  w.register_login("acc-1111", "al@example.com");
  w.register_login("al", "val@example.com");
  w.register_login("acc-3333", "carol@other.org");
  return w;
}

TEST_F(StoreFiles, PrepareSwitchResolvesTheQuery) {
  const World w = three_accounts(tmp_.path());
  struct Case {
    std::string query;
    std::string target;  // empty: expect `error`
    std::string error;
  };
  // The passes run in order, and the first pass that matches exactly one account decides: the
  // whole ID, then the whole e-mail, then part of an ID, then part of an e-mail, all without
  // regard to case. Two matches in the deciding pass report their count, and no match at all
  // reports the query.
  const std::vector<Case> cases = {
      {"AL", "al", ""},                    // the ID pass beats two substring matches
      {"AL@EXAMPLE.COM", "acc-1111", ""},  // the e-mail pass beats "val@example.com"
      {"1111", "acc-1111", ""},            // part of an ID
      {"VAL@", "al", ""},                  // part of an e-mail
      {"example.com", "", "有 2 个账号匹配「example.com」，请给出更完整的 ID 或邮箱"},
      {"zzz", "", "找不到匹配的账号：zzz"},
  };
  // Taken once for all queries, to show that preparing a switch never writes.
  const auto before = snapshot(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto plan = prepare_switch(w.paths, c.query);
    if (c.target.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto index = w.index();
    EXPECT_EQ(plan->target.id, c.target);
    EXPECT_TRUE(plan->target == *find_account(index, c.target));
    EXPECT_EQ(plan->target_credential, w.saved(c.target));
    EXPECT_EQ(plan->current_credential, read_bytes(active_credential_path(w.paths.codex_home)));
    // The plan carries the index as loaded, unchanged.
    EXPECT_TRUE(plan->index == index);
  }
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(StoreFiles, PrepareSwitchChecksConsistencyAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const World&)> change;
    std::string query;
    std::string error;  // empty: the switch may go ahead
  };
  const std::string mismatch = "目标凭据与登记账号不一致，拒绝切换";
  const std::string unregistered = "当前凭据与登记状态不一致；请先登记当前登录，账号未改动";
  auto saved_path = [](const World& w) {
    return saved_credential_path(w.paths.data_home, "acc-1111");
  };
  // Each case changes one thing after the three registrations. Errors come from three kinds of
  // check: the target already being current, Codex holding a login that no registered copy
  // matches, and the saved copy disagreeing with its record by ID or e-mail. E-mails match without
  // regard to case, and a saved copy with no e-mail passes.
  const std::vector<Case> cases = {
      {"already current", [](const World&) {}, "carol", "该账号已经是当前账号"},
      {"Codex logged in elsewhere",
       [](const World& w) { w.log_in(credential("acc-9999", "x@example.com")); }, "acc-1111",
       unregistered},
      // (When Codex's login is byte for byte the saved copy, the index is healed instead.)
      {"index has no active account",
       [](const World& w) {
         auto index = w.index();
         index.active.reset();
         ASSERT_TRUE(save_index(w.paths.data_home, index));
         // The different refresh token makes the bytes differ from the saved acc-3333 copy, so the
         // index cannot be healed and the login counts as unregistered.
         w.log_in(credential("acc-3333", "carol@other.org", "rt-other-login"));
       },
       "acc-1111", unregistered},
      {"saved credential is another account's",
       [&](const World& w) { write_bytes(saved_path(w), w.saved("al")); }, "acc-1111", mismatch},
      {"saved credential has another ID and the same e-mail",
       [&](const World& w) {
         write_bytes(saved_path(w), credential("acc-other", "al@example.com"));
       },
       "acc-1111", mismatch},
      {"saved credential has another e-mail",
       [&](const World& w) {
         write_bytes(saved_path(w), credential("acc-1111", "mallory@example.com"));
       },
       "acc-1111", mismatch},
      {"e-mails differing in case agree",
       [&](const World& w) {
         write_bytes(saved_path(w), credential("acc-1111", "AL@Example.com"));
       },
       "acc-1111", ""},
      {"saved credential without e-mail",
       [&](const World& w) { write_bytes(saved_path(w), credential("acc-1111", std::nullopt)); },
       "acc-1111", ""},
      {"saved credential missing", [&](const World& w) { fs::remove(saved_path(w)); }, "acc-1111",
       "无法读取目标账号凭据"},
      // Codex logged out: nothing to agree with, any registered account may become its login.
      {"active credential missing",
       [](const World& w) { fs::remove(active_credential_path(w.paths.codex_home)); }, "acc-1111",
       ""},
      {"active credential corrupt", [](const World& w) { w.log_in("{"); }, "acc-1111",
       "auth.json 不是合法 JSON"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own root, so one case's change cannot leak into the next.
    const auto root = tmp_.path() / std::to_string(++n);
    const World w = three_accounts(root);
    c.change(w);
    // Taken after the change, so that only writes by `prepare_switch` would show.
    const auto before = snapshot(root);
    const auto plan = prepare_switch(w.paths, c.query);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << plan.error().to_string();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error) << plan.error().to_string();
    }
    EXPECT_EQ(snapshot(root), before);
  }
}

}  // namespace
}  // namespace varnel
