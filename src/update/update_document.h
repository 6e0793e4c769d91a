// The update server's signed version document (data.json) and every check it takes for an update
// to be trusted: its fields, the publisher's signature under the key built into the program, a
// version newer than the running one, and the downloaded file's size and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel {

// What a build without a publisher key answers every update check, before any connection.
inline constexpr char kNoUpdateKey[] = "此版本未配置更新签名，无法自动更新";
// No update is larger; the download stops at the document's size anyway.
inline constexpr std::uint64_t kMaxUpdateBytes = 32u << 20;

// {"version": "0.4.17", "sha256": "<64 lower-case hex>", "size": <bytes>,
//  "issued": "2025-06-01T08:30:00Z", "signature": "<base64>"}
struct UpdateDocument {
  std::string version;     // as the server wrote it: the signature covers this very text
  std::string sha256;      // of the executable, 64 lower-case hex digits
  std::uint64_t size = 0;  // of the executable, 1 to kMaxUpdateBytes
  std::string issued;      // when it was signed, UTC to the second, as the publisher wrote it
  std::string signature;   // standard base64 of r‖s (64 bytes), ECDSA P-256 over SHA-256
  bool operator==(const UpdateDocument&) const = default;
};

// The bytes the publisher signs:
// "varnel-update\n" version "\n" sha256 "\n" size "\n" issued "\n".
std::string update_signed_message(const UpdateDocument& document);

// Seconds since 1970-01-01 UTC of an issue date written exactly as "2025-06-01T08:30:00Z"; none
// for any other text or a date that does not exist.
std::optional<std::int64_t> parse_issued(std::string_view text);

// A document is trusted for this long after it was issued, and this far ahead of the local clock.
inline constexpr std::int64_t kIssuedValidSeconds = 90 * 86400;
inline constexpr std::int64_t kIssuedAheadSeconds = 86400;
inline constexpr char kIssuedExpired[] = "版本数据已过期（签发于 {}，超过 90 天）";
inline constexpr char kIssuedAhead[] = "版本数据的签发时间 {} 晚于本机时间，请检查系统时间";
inline constexpr char kIssuedBeforeAccepted[] = "版本数据签发于 {}，早于上次接受的 {}";

// Whether a document with well-formed fields is fresh at `now` (Unix seconds): issued at most 90
// days ago, at most a day ahead, and not before `accepted`, the issue date of the last document
// this program accepted (none when it never accepted one).
Status check_issued(const UpdateDocument& document,
                    std::int64_t now,
                    const std::optional<std::string>& accepted);

// The document from the body of data.json (a leading byte-order mark is skipped, a member given
// twice is refused). "版本数据无效" with the field at fault as its cause.
Result<UpdateDocument> parse_update_document(std::string_view body);
// The same checks of each field, for a document read back from elsewhere (the updater's plan).
Status check_update_fields(const UpdateDocument& document);

// The version text to show and to ask for: trimmed, without its leading "v".
std::string offered_version_text(const UpdateDocument& document);

// The publisher's signature over the document, under `public_key` (standard base64 of the
// uncompressed P-256 point 0x04‖X‖Y). kNoUpdateKey when the build has none, "版本数据签名无效"
// when it does not verify.
Status verify_update_signature(const UpdateDocument& document, std::string_view public_key);

// Whether an update may go ahead from version `own`: well-formed fields, a valid signature, a
// fresh issue date (check_issued) and an offered version newer than `own` (a validly signed older
// release is still a downgrade).
Status verify_update_offer(const UpdateDocument& document,
                           std::string_view public_key,
                           std::string_view own,
                           std::int64_t now,
                           const std::optional<std::string>& accepted);

// The downloaded executable's size against the document's.
Status check_update_size(std::uint64_t size, const UpdateDocument& document);
// The downloaded executable against the document: its size, then its SHA-256.
Status check_update_file(std::string_view bytes, const UpdateDocument& document);

}  // namespace varnel
