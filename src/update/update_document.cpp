/*
 * Reads and checks the update server's signed version document. parse_update_document pulls the
 * five members out of the JSON and passes them to check_update_fields. verify_update_signature
 * checks the P-256 signature over the text update_signed_message builds, and check_issued bounds
 * the issue date by the clock and by the last accepted date. verify_update_offer runs these in
 * that order and then requires a newer version. check_update_file tests a downloaded executable's
 * size, then its SHA-256. Nothing here keeps state; every failure returns as an error.
 */
#include "update/update_document.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/base64url.h"
#include "base/json.h"
#include "base/text.h"
#include "sys/crypto.h"
#include "update/update.h"

namespace varnel {

namespace {

// The outer error for every malformed field, with the specific cause wrapped inside it.
constexpr char kBadDocument[] = "版本数据无效";
constexpr char kBadIssued[] = "issued 必须是 UTC 时间，如 2025-06-01T08:30:00Z";
// The uncompressed point is one prefix byte plus two 32-byte coordinates (1 + 32 + 32). The
// signature is r and s at 32 bytes each.
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kSignatureBytes = 64;

// Empty text passes, so callers check the length first. Upper-case digits fail: "ab" passes, "AB"
// does not.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each byte becomes two lower-case digits, so a 32-byte digest yields 64 characters comparable
// with the document's sha256 text. The unsigned cast makes byte 0xff print as "ff".
std::string hex(std::string_view bytes) {
  std::string out;
  for (const char b : bytes)
    out += fmt::format("{:02x}", static_cast<unsigned char>(b));
  return out;
}

}  // namespace

std::string update_signed_message(const UpdateDocument& d) {
  // version and issued go in exactly as written and size in decimal, so "v0.4.17" and "0.4.17"
  // sign differently.
  return fmt::format("varnel-update\n{}\n{}\n{}\n{}\n", d.version, d.sha256, d.size, d.issued);
}

std::optional<std::int64_t> parse_issued(std::string_view t) {
  // "YYYY-MM-DDTHH:MM:SSZ"
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  // With the length fixed first, every index read below stays in range.
  if (t.size() != kShape.size())
    return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    // A '0' in the shape demands a digit and anything else must match exactly, so "2025-06-01
    // 08:30:00Z" fails at the space.
    if (kShape[i] == '0' ? !digit : t[i] != kShape[i])
      return std::nullopt;
  }
  // Only reached once the positions are known to be digits; at most four digits, so the value fits
  // an int.
  const auto number = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i)
      value = value * 10 + (t[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  // ok() rejects dates such as 2025-02-30. Hour 24 and second 60 are refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // The 64-bit day count keeps the product from overflowing int. For example, 1970-01-02T00:00:01Z
  // gives 1 × 86400 + 1 = 86401.
  return std::int64_t{sys_days(date).time_since_epoch().count()} * 86400 + hour * 3600 +
         minute * 60 + second;
}

Status check_update_fields(const UpdateDocument& d) {
  if (auto version = parse_version(d.version); !version)
    return Error(kBadDocument, std::move(version).error());
  if (d.sha256.size() != 64 || !is_lower_hex(d.sha256))
    return Error(kBadDocument, Error("sha256 必须是 64 位小写十六进制"));
  // A size of zero is refused as well as one above the cap.
  if (d.size == 0 || d.size > kMaxUpdateBytes)
    return Error(kBadDocument, Error(fmt::format("size 必须在 1 到 {} 之间", kMaxUpdateBytes)));
  if (!parse_issued(d.issued))
    return Error(kBadDocument, Error(kBadIssued));
  // Decoded here only to check its length; whether it verifies is left to verify_update_signature.
  const auto signature = base64_decode(d.signature);
  if (!signature || signature->size() != kSignatureBytes)
    return Error(kBadDocument, Error("signature 必须是 64 字节的 base64"));
  return {};
}

Result<UpdateDocument> parse_update_document(std::string_view body) {
  auto json = parse_json_strict(skip_utf8_bom(body));
  if (!json)
    return std::move(json).error().context(kBadDocument);
  if (!json->is_object())
    return Error(kBadDocument, Error("不是 JSON 对象"));
  UpdateDocument d;
  // The first missing or non-string member ends the parse with its name. Members not listed are
  // ignored.
  for (auto [name, field] :
       {std::pair{"version", &d.version}, std::pair{"sha256", &d.sha256},
        std::pair{"issued", &d.issued}, std::pair{"signature", &d.signature}}) {
    const auto it = json->find(name);
    if (it == json->end() || !it->is_string())
      return Error(kBadDocument, Error(fmt::format("缺少字符串 {}", name)));
    *field = it->get<std::string>();
  }
  const auto size = json->find("size");
  // Negative or fractional sizes fail here. A size of 0 passes this test but fails in
  // check_update_fields.
  if (size == json->end() || !size->is_number_unsigned())
    return Error(kBadDocument, Error("缺少整数 size"));
  d.size = size->get<std::uint64_t>();
  // Returned unchanged, since check_update_fields already wraps its cause in kBadDocument.
  if (auto fields = check_update_fields(d); !fields)
    return std::move(fields).error();
  return d;
}

std::string offered_version_text(const UpdateDocument& d) {
  // Only one lower-case 'v' is dropped, after trimming, so " vv1 " becomes "v1".
  std::string_view text = trim(d.version);
  if (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  return std::string(text);
}

Status verify_update_signature(const UpdateDocument& d, std::string_view public_key) {
  if (public_key.empty())
    return Error(kNoUpdateKey);
  const auto point = base64_decode(public_key);
  // The first byte must be 0x04, which marks the uncompressed point form.
  if (!point || point->size() != kPointBytes || (*point)[0] != 0x04)
    return Error("更新签名公钥无效");
  const auto signature = base64_decode(d.signature);
  if (!signature)
    return Error("版本数据签名无效");
  // An error means verification could not run; false means the signature does not match. Each gets
  // its own message.
  auto verified = sys::verify_p256(*point, update_signed_message(d), *signature);
  if (!verified)
    return std::move(verified).error().context("无法验证版本数据签名");
  if (!*verified)
    return Error("版本数据签名无效");
  return {};
}

Status check_issued(const UpdateDocument& d,
                    std::int64_t now,
                    const std::optional<std::string>& accepted) {
  const auto issued = parse_issued(d.issued);
  if (!issued)
    return Error(kBadDocument, Error(kBadIssued));
  // At exactly 90 days old (7776000 s) the document passes; at 91 days (7862400 s) it has expired.
  if (now - *issued > kIssuedValidSeconds)
    return Error(fmt::format(kIssuedExpired, d.issued));
  if (*issued - now > kIssuedAheadSeconds)
    return Error(fmt::format(kIssuedAhead, d.issued));
  // A server that can no longer get a current document signed must not be able to hand out an
  // older one instead, however fresh that one still is.
  const auto floor = accepted ? parse_issued(*accepted) : std::nullopt;
  // An accepted date that does not parse sets no floor. An equal date passes, so the same document
  // can be accepted again.
  if (floor && *issued < *floor)
    return Error(fmt::format(kIssuedBeforeAccepted, d.issued, *accepted));
  return {};
}

Status verify_update_offer(const UpdateDocument& d,
                           std::string_view public_key,
                           std::string_view own,
                           std::int64_t now,
                           const std::optional<std::string>& accepted) {
  // Field checks run first, so parse_version has already succeeded on d.version and *offered below
  // is safe.
  if (auto fields = check_update_fields(d); !fields)
    return fields;
  if (auto signed_ = verify_update_signature(d, public_key); !signed_)
    return signed_;
  if (auto fresh = check_issued(d, now, accepted); !fresh)
    return fresh;
  const auto offered = parse_version(d.version);
  const auto running = parse_version(own);
  // Refused when the running version does not parse, and also when both versions are equal.
  if (!running || !(*offered > *running))
    return Error(fmt::format("服务器版本 {} 不比当前版本 {} 新", offered_version_text(d), own));
  return {};
}

Status check_update_size(std::uint64_t size, const UpdateDocument& d) {
  // The size is compared before hashing, so a file of the wrong length is refused without
  // computing a digest.
  if (size != d.size)
    return Error(fmt::format("下载文件大小与版本数据不符（{} 字节，应为 {} 字节）", size, d.size));
  return {};
}

Status check_update_file(std::string_view bytes, const UpdateDocument& d) {
  if (auto size = check_update_size(bytes.size(), d); !size)
    return size;
  auto digest = sys::sha256(bytes);
  if (!digest)
    return std::move(digest).error().context("无法计算下载文件的 SHA-256");
  // hex() writes lower case, the only form check_update_fields allows for sha256.
  if (hex(*digest) != d.sha256)
    return Error("下载文件的 SHA-256 与版本数据不符");
  return {};
}

}  // namespace varnel
