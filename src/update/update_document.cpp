#include "update/update_document.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64url.h"
#include "base/json.h"
#include "base/text.h"
#include "sys/crypto.h"
#include "update/update.h"

namespace varnel {

namespace {

constexpr char kBadDocument[] = "版本数据无效";
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kSignatureBytes = 64;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char b : bytes)
    out += fmt::format("{:02x}", static_cast<unsigned char>(b));
  return out;
}

}  // namespace

std::string update_signed_message(const UpdateDocument& d) {
  return fmt::format("varnel-update\n{}\n{}\n{}\n", d.version, d.sha256, d.size);
}

Status check_update_fields(const UpdateDocument& d) {
  if (auto version = parse_version(d.version); !version)
    return Error(kBadDocument, std::move(version).error());
  if (d.sha256.size() != 64 || !is_lower_hex(d.sha256))
    return Error(kBadDocument, Error("sha256 必须是 64 位小写十六进制"));
  if (d.size == 0 || d.size > kMaxUpdateBytes)
    return Error(kBadDocument, Error(fmt::format("size 必须在 1 到 {} 之间", kMaxUpdateBytes)));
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
  for (auto [name, field] : {std::pair{"version", &d.version}, std::pair{"sha256", &d.sha256},
                             std::pair{"signature", &d.signature}}) {
    const auto it = json->find(name);
    if (it == json->end() || !it->is_string())
      return Error(kBadDocument, Error(fmt::format("缺少字符串 {}", name)));
    *field = it->get<std::string>();
  }
  const auto size = json->find("size");
  if (size == json->end() || !size->is_number_unsigned())
    return Error(kBadDocument, Error("缺少整数 size"));
  d.size = size->get<std::uint64_t>();
  if (auto fields = check_update_fields(d); !fields)
    return std::move(fields).error();
  return d;
}

std::string offered_version_text(const UpdateDocument& d) {
  std::string_view text = trim(d.version);
  if (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  return std::string(text);
}

Status verify_update_signature(const UpdateDocument& d, std::string_view public_key) {
  if (public_key.empty())
    return Error(kNoUpdateKey);
  const auto point = base64_decode(public_key);
  if (!point || point->size() != kPointBytes || (*point)[0] != 0x04)
    return Error("更新签名公钥无效");
  const auto signature = base64_decode(d.signature);
  if (!signature)
    return Error("版本数据签名无效");
  auto verified = sys::verify_p256(*point, update_signed_message(d), *signature);
  if (!verified)
    return std::move(verified).error().context("无法验证版本数据签名");
  if (!*verified)
    return Error("版本数据签名无效");
  return {};
}

Status verify_update_offer(const UpdateDocument& d,
                           std::string_view public_key,
                           std::string_view own) {
  if (auto fields = check_update_fields(d); !fields)
    return fields;
  if (auto signed_ = verify_update_signature(d, public_key); !signed_)
    return signed_;
  const auto offered = parse_version(d.version);
  const auto running = parse_version(own);
  if (!running || !(*offered > *running))
    return Error(fmt::format("服务器版本 {} 不比当前版本 {} 新", offered_version_text(d), own));
  return {};
}

Status check_update_file(std::string_view bytes, const UpdateDocument& d) {
  if (bytes.size() != d.size)
    return Error(
        fmt::format("下载文件大小与版本数据不符（{} 字节，应为 {} 字节）", bytes.size(), d.size));
  auto digest = sys::sha256(bytes);
  if (!digest)
    return std::move(digest).error().context("无法计算下载文件的 SHA-256");
  if (hex(*digest) != d.sha256)
    return Error("下载文件的 SHA-256 与版本数据不符");
  return {};
}

}  // namespace varnel
