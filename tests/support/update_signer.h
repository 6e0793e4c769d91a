// Version documents signed at run time with the tests' key, as scripts/sign-update signs them,
// for what no build can carry: a document issued at a moment relative to now, or one whose
// version is not the file's own. Windows only (CNG signs with the key's private half).
#pragma once

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64url.h"
#include "sys/calendar.h"
#include "sys/crypto.h"
#include "update/update_document.h"

namespace varnel::test {

// The issue date `unix_seconds` as data.json writes it.
inline std::string issued_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Now, moved by `offset` seconds.
inline std::string issued_from_now(std::int64_t offset) {
  return issued_text(static_cast<std::int64_t>(sys::unix_now()) + offset);
}

// The document offering `file` as `version`, issued at `issued`, signed with the tests' key.
inline UpdateDocument signed_document(const std::string& version,
                                      const std::string& file,
                                      const std::string& issued) {
  UpdateDocument document{version, "", file.size(), issued, ""};
  const std::string file_digest = *sys::sha256(file);
  for (const char b : file_digest)
    document.sha256 += fmt::format("{:02x}", static_cast<unsigned char>(b));

  // The PEM's body is SEC1's ECPrivateKey: the private number at byte 7, the point's X and Y at
  // byte 57.
  const std::string key = *base64_decode(VARNEL_TEST_SIGNING_KEY);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data() + 57, 64);
  std::memcpy(blob.data() + sizeof header + 64, key.data() + 7, 32);
  BCRYPT_KEY_HANDLE pair = nullptr;
  BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &pair, blob.data(),
                      static_cast<ULONG>(blob.size()), 0);
  std::string digest = *sys::sha256(update_signed_message(document));
  std::string signature(64, '\0');
  ULONG written = 0;
  BCryptSignHash(pair, nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                 static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(signature.data()),
                 static_cast<ULONG>(signature.size()), &written, 0);
  BCryptDestroyKey(pair);
  BCryptCloseAlgorithmProvider(algorithm, 0);

  // Standard base64 with its padding.
  document.signature = base64url_encode(signature);
  std::replace(document.signature.begin(), document.signature.end(), '-', '+');
  std::replace(document.signature.begin(), document.signature.end(), '_', '/');
  document.signature.append((4 - document.signature.size() % 4) % 4, '=');
  return document;
}

// The document as data.json carries it.
inline std::string data_json(const UpdateDocument& d) {
  return fmt::format(
      R"({{"version": "{}", "sha256": "{}", "size": {}, "issued": "{}", "signature": "{}"}})",
      d.version, d.sha256, d.size, d.issued, d.signature);
}

}  // namespace varnel::test
