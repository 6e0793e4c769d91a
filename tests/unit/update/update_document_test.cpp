// The signed version document against the signed download this build made for the tests
// (next/Varnel.exe and its data.json, signed by scripts/sign-update with the tests' key): every
// way a document or a download can fail to be trusted, through the platform's own cryptography,
// and the issue date's reading and limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/fs.h"
#include "sys/process.h"
#include "update/update.h"
#include "update/update_document.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The tests' public key, given to the build as a macro; the sample document is signed with its
// private half.
constexpr char kTestKey[] = VARNEL_TEST_UPDATE_KEY;
// A valid P-256 point whose private half signed nothing here.
constexpr char kOtherKey[] =
    "BBE5TILpD3NNjqHNl/qu8cm8El14PD93eM2nWVAqu3cyrrsoyKx8WifefJybzJQnk0LPZaddEo3owIe8ghLBlzA=";
// Older than the sample's version 0.4.17, so by default the offer counts as newer.
constexpr char kOwn[] = "0.4.16";

// Resolves a name next to the running test executable, where the build put next/Varnel.exe and
// next/data.json.
fs::path built(const fs::path& name) {
  return sys::current_executable_path()->parent_path() / name;
}

struct Sample {
  std::string body;
  UpdateDocument document;
  std::string file;
};

// Loaded once, on first use, and shared by every test. Each case copies the document and file
// before changing them.
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    out.body = *sys::read_file(built("next/data.json"));
    out.document = *parse_update_document(out.body);
    out.file = *sys::read_file(built("next/Varnel.exe"));
    return out;
  }();
  return s;
}

constexpr std::int64_t kDay = 86400;

// When the sample was signed.
std::int64_t signed_at() {
  // The sample's issued field read as Unix seconds; each case's now is this value plus the case's
  // age.
  return *parse_issued(sample().document.issued);
}

// Every check in the order an update takes them; the first error, or "" for a trusted download.
std::string verdict(const UpdateDocument& document,
                    const std::string& file,
                    std::string_view key,
                    std::string_view own,
                    std::int64_t now,
                    const std::optional<std::string>& accepted) {
  // The offer is checked before the file, so a case that fails both reports only the offer's
  // error.
  if (auto offered = verify_update_offer(document, key, own, now, accepted); !offered)
    return offered.error().to_string();
  if (auto checked = check_update_file(file, document); !checked)
    return checked.error().to_string();
  return "";
}

// Version, sha256, size and issued are all covered by the signature, so changing any of them gives
// the signature error. A file of another length gets the size message; a file of the right length
// with one bit flipped gets the hash message. The remaining cases test the key, the running
// version and the issue date's age.
TEST(UpdateDocument, TheSignedSampleIsTrustedAndEveryAlterationIsNot) {
  ASSERT_EQ(sample().document.size, sample().file.size());
  // Defaults describe the trusted case: the tests' key, version 0.4.16, no error, 60 seconds after
  // signing, and no earlier accepted date.
  struct Case {
    std::string what;
    std::function<void(UpdateDocument&, std::string&)> change;
    std::string key = kTestKey;
    std::string own = kOwn;
    std::string error = "";
    std::int64_t age = 60;  // seconds since it was signed
    std::optional<std::string> accepted = std::nullopt;
  };
  // Captured so the expected date messages quote the sample's own issue time.
  const std::string issued = sample().document.issued;
  const std::vector<Case> cases = {
      {"as signed", [](UpdateDocument&, std::string&) {}},
      {"one flipped bit in the middle of the file",
       [](UpdateDocument&, std::string& file) { file[file.size() / 2] ^= 0x10; }, kTestKey, kOwn,
       "下载文件的 SHA-256 与版本数据不符"},
      {"another key", [](UpdateDocument&, std::string&) {}, kOtherKey, kOwn, "版本数据签名无效"},
      {"the signature of another version",
       [](UpdateDocument& d, std::string&) { d.version = "0.4.18"; }, kTestKey, kOwn,
       "版本数据签名无效"},
      {"another file's hash",
       [](UpdateDocument& d, std::string&) { d.sha256[0] = d.sha256[0] == '0' ? '1' : '0'; },
       kTestKey, kOwn, "版本数据签名无效"},
      {"another size", [](UpdateDocument& d, std::string&) { ++d.size; }, kTestKey, kOwn,
       "版本数据签名无效"},
      {"a signature with one bit flipped",
       [](UpdateDocument& d, std::string&) {
         d.signature[10] = d.signature[10] == 'A' ? 'B' : 'A';
       },
       kTestKey, kOwn, "版本数据签名无效"},
      {"a truncated download",
       [](UpdateDocument&, std::string& file) { file.resize(file.size() / 2); }, kTestKey, kOwn,
       "下载文件大小与版本数据不符（" + std::to_string(sample().file.size() / 2) + " 字节，应为 " +
           std::to_string(sample().file.size()) + " 字节）"},
      {"a longer download", [](UpdateDocument&, std::string& file) { file += '\0'; }, kTestKey,
       kOwn,
       "下载文件大小与版本数据不符（" + std::to_string(sample().file.size() + 1) + " 字节，应为 " +
           std::to_string(sample().file.size()) + " 字节）"},
      {"the running version", [](UpdateDocument&, std::string&) {}, kTestKey, "0.4.17",
       "服务器版本 0.4.17 不比当前版本 0.4.17 新"},
      {"a downgrade", [](UpdateDocument&, std::string&) {}, kTestKey, "0.5",
       "服务器版本 0.4.17 不比当前版本 0.5 新"},
      {"no key in this build", [](UpdateDocument&, std::string&) {}, "", kOwn,
       "此版本未配置更新签名，无法自动更新"},
      {"a key that is not a point", [](UpdateDocument&, std::string&) {}, "QUJD", kOwn,
       "更新签名公钥无效"},
      {"another issue date",
       [](UpdateDocument& d, std::string&) { d.issued = "2099-01-01T00:00:00Z"; }, kTestKey, kOwn,
       "版本数据签名无效"},
      {"issued 91 days ago", [](UpdateDocument&, std::string&) {}, kTestKey, kOwn,
       "版本数据已过期（签发于 " + issued + "，超过 90 天）", 91 * kDay},
      {"issued two days ahead of the clock", [](UpdateDocument&, std::string&) {}, kTestKey, kOwn,
       "版本数据的签发时间 " + issued + " 晚于本机时间，请检查系统时间", -2 * kDay},
      {"issued before the last one accepted", [](UpdateDocument&, std::string&) {}, kTestKey, kOwn,
       "版本数据签发于 " + issued + "，早于上次接受的 2099-01-01T00:00:00Z", 60,
       "2099-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    UpdateDocument document = sample().document;
    std::string file = sample().file;
    c.change(document, file);
    // now is the signing time plus age, so the 91-day and minus-2-day cases fall outside the
    // limits while the default 60 s falls inside.
    EXPECT_EQ(verdict(document, file, c.key, c.own, signed_at() + c.age, c.accepted), c.error)
        << c.what;
  }
}

// Only YYYY-MM-DDTHH:MM:SSZ in UTC is read. Example: 2025-06-01T08:30:00Z gives 1748766600. A leap
// day is taken only in a leap year, 24 h and 60 min are refused, and a lowercase z, a space,
// fractions, offsets, a sign or a bare number all give nullopt.
TEST(UpdateDocument, TheIssueDateIsUtcToTheSecondInOneSpelling) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-06-01T08:30:00Z", 1748766600},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-06-01T24:00:00Z", std::nullopt},
      {"2025-06-01T08:60:00Z", std::nullopt},
      {"2025-06-01T08:30:00z", std::nullopt},
      {"2025-06-01 08:30:00Z", std::nullopt},
      {"2025-06-01T08:30:00.5Z", std::nullopt},
      {"2025-06-01T08:30:00+08:00", std::nullopt},
      {"+025-06-01T08:30:00Z", std::nullopt},
      {"1748766600", std::nullopt},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(parse_issued(text), seconds) << text;
}

// The bounds are inclusive. Exactly 90 days after t passes and one second more expires. Up to one
// day before t passes and one second more is ahead of the clock. An accepted date equal to or
// before the issue date passes, and one a second later is refused.
TEST(UpdateDocument, AFreshDocumentIsAtMost90DaysOldAtMostADayAheadAndNotOlderThanTheLast) {
  const std::string at = "2025-06-01T08:30:00Z";
  const std::int64_t t = 1748766600;
  const std::string expired = "版本数据已过期（签发于 " + at + "，超过 90 天）";
  const std::string ahead = "版本数据的签发时间 " + at + " 晚于本机时间，请检查系统时间";
  struct Case {
    std::int64_t now;
    std::optional<std::string> accepted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {t, std::nullopt, ""},
      {t + 90 * kDay, std::nullopt, ""},
      {t + 90 * kDay + 1, std::nullopt, expired},
      {t - kDay, std::nullopt, ""},
      {t - kDay - 1, std::nullopt, ahead},
      {t, at, ""},
      {t, "2025-06-01T08:29:59Z", ""},
      {t, "2025-06-01T08:30:01Z", "版本数据签发于 " + at + "，早于上次接受的 2025-06-01T08:30:01Z"},
  };
  // Only issued changes, leaving a stale signature; the first case still passes, so check_issued
  // is expected to look at the date alone.
  UpdateDocument document = sample().document;
  document.issued = at;
  for (const auto& c : cases) {
    const auto got = check_issued(document, c.now, c.accepted);
    EXPECT_EQ(got ? "" : got.error().to_string(), c.error)
        << c.now - t << " s after, last accepted " << c.accepted.value_or("none");
  }
}

TEST(UpdateDocument, FieldsMustBePresentAndWellFormed) {
  const auto body = [](std::string_view version, std::string_view sha256, std::string_view size,
                       std::string_view signature, std::string_view issued = "") {
    // Builds the JSON text field by field; an empty issued argument puts in the sample's issued,
    // quoted.
    return "{\"version\": " + std::string(version) + ", \"sha256\": " + std::string(sha256) +
           ", \"size\": " + std::string(size) + ", \"issued\": " +
           std::string(issued.empty() ? "\"" + sample().document.issued + "\"" : issued) +
           ", \"signature\": " + std::string(signature) + "}";
  };
  const UpdateDocument& good = sample().document;
  const std::string version = "\"" + good.version + "\"";
  const std::string sha256 = "\"" + good.sha256 + "\"";
  const std::string size = std::to_string(good.size);
  const std::string signature = "\"" + good.signature + "\"";
  // The same hash in uppercase, refused because the hash must be lowercase hex.
  std::string upper = good.sha256;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 bytes take 88 base64 characters, so 84 characters fall short of a 64-byte signature.
  const std::string short_signature = "\"" + good.signature.substr(0, 84) + "\"";
  struct Case {
    std::string body;
    std::string error;
  };
  // The first two cases parse: a leading UTF-8 byte-order mark is skipped, and a version with
  // spaces and a v is kept for the signature to judge. Each other case names the first flaw the
  // parser is expected to report, including a size outside 1 to 33554432, a duplicate member and a
  // top-level array.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + body(version, sha256, size, signature), ""},
      {body("\" v0.4.17 \"", sha256, size, signature), ""},  // parses; the signature decides
      {R"({"sha256": "x"})", "版本数据无效: 缺少字符串 version"},
      {body("17", sha256, size, signature), "版本数据无效: 缺少字符串 version"},
      {body("\"0.4.x\"", sha256, size, signature), "版本数据无效: 版本号格式错误"},
      {body(version, "\"" + upper + "\"", size, signature),
       "版本数据无效: sha256 必须是 64 位小写十六进制"},
      {body(version, "\"" + good.sha256.substr(1) + "\"", size, signature),
       "版本数据无效: sha256 必须是 64 位小写十六进制"},
      {body(version, sha256, "\"" + size + "\"", signature), "版本数据无效: 缺少整数 size"},
      {body(version, sha256, "-1", signature), "版本数据无效: 缺少整数 size"},
      {body(version, sha256, "1.5", signature), "版本数据无效: 缺少整数 size"},
      {body(version, sha256, "0", signature), "版本数据无效: size 必须在 1 到 33554432 之间"},
      {body(version, sha256, "33554433", signature),
       "版本数据无效: size 必须在 1 到 33554432 之间"},
      {body(version, sha256, size, "\"not base64!\""),
       "版本数据无效: signature 必须是 64 字节的 base64"},
      {body(version, sha256, size, short_signature),
       "版本数据无效: signature 必须是 64 字节的 base64"},
      {body(version, sha256, size, "null"), "版本数据无效: 缺少字符串 signature"},
      {body(version, sha256, size, signature, "1748766600"), "版本数据无效: 缺少字符串 issued"},
      {body(version, sha256, size, signature, "\"2025-06-01\""),
       "版本数据无效: issued 必须是 UTC 时间，如 2025-06-01T08:30:00Z"},
      {R"({"version": "0.4.17", "version": "0.4.18"})",
       "版本数据无效: duplicate member \"version\""},
      {R"(["0.4.17"])", "版本数据无效: 不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    const auto got = parse_update_document(c.body);
    EXPECT_EQ(got ? "" : got.error().to_string(), c.error) << c.body;
  }
  // Text that is not JSON at all gets the bare prefix as its message, with no detail after it.
  const auto garbage = parse_update_document("<html>");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "版本数据无效");
}

// The signed message is the line "varnel-update" followed by version, sha256, size and issued,
// each on its own line ending in a newline, issued last.
TEST(UpdateDocument, TheSignedMessageNamesEveryFieldWithTheIssueDateLast) {
  const UpdateDocument d{"0.4.17", std::string(64, 'a'), 5, "2025-06-01T08:30:00Z", ""};
  EXPECT_EQ(update_signed_message(d),
            "varnel-update\n0.4.17\n" + std::string(64, 'a') + "\n5\n2025-06-01T08:30:00Z\n");
  // offered_version_text trims the spaces and the leading v, leaving 0.4.17.
  EXPECT_EQ(offered_version_text({" v0.4.17 ", "", 0, "", ""}), "0.4.17");
}

}  // namespace
}  // namespace varnel
