/*
 * SHA-256 and P-256 verification through Windows CNG. Algorithm and Key wrap the provider and key
 * handles, so each one is closed on every return path. verify_p256_shaped hashes the message
 * itself, because BCryptVerifySignature checks a digest rather than a message. It imports the
 * point as a BCRYPT_ECCPUBLIC_BLOB and passes the raw r‖s unchanged. STATUS_INVALID_SIGNATURE
 * becomes false, and any other failing status becomes an error.
 */
#include <windows.h>

#include <bcrypt.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "sys/crypto.h"

namespace varnel::sys {

namespace {

// STATUS_INVALID_SIGNATURE: the signature does not match, as opposed to a failed call.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// Names the failing call and shows its status as eight hex digits, for example 0xC000A000 for the
// invalid-signature status.
Error cng_error(const char* call, NTSTATUS status) {
  return Error(fmt::format("{} (NTSTATUS 0x{:08X})", call, static_cast<unsigned long>(status)));
}

class Algorithm {
 public:
  Algorithm() = default;
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  // Closes the handle only when it is non-null. Copying is deleted, so a handle is never closed
  // twice.
  ~Algorithm() {
    if (h_)
      BCryptCloseAlgorithmProvider(h_, 0);
  }
  NTSTATUS open(LPCWSTR id) { return BCryptOpenAlgorithmProvider(&h_, id, nullptr, 0); }
  BCRYPT_ALG_HANDLE get() const { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_)
      BCryptDestroyKey(h_);
  }
  // Gives BCryptImportKeyPair the address to store the new key in; the destructor destroys the
  // key.
  BCRYPT_KEY_HANDLE* out() { return &h_; }
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

PUCHAR bytes_of(std::string_view text) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

}  // namespace

Result<std::string> sha256(std::string_view bytes) {
  Algorithm algorithm;
  if (const NTSTATUS status = algorithm.open(BCRYPT_SHA256_ALGORITHM); !BCRYPT_SUCCESS(status))
    return cng_error("BCryptOpenAlgorithmProvider", status);
  // 32 bytes is the SHA-256 digest length, so BCryptHash fills the string exactly.
  std::string digest(32, '\0');
  const NTSTATUS status =
      BCryptHash(algorithm.get(), nullptr, 0, bytes_of(bytes), static_cast<ULONG>(bytes.size()),
                 reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(status))
    return cng_error("BCryptHash", status);
  return digest;
}

Result<bool> detail::verify_p256_shaped(std::string_view point,
                                        std::string_view message,
                                        std::string_view signature) {
  auto digest = sha256(message);
  if (!digest)
    return std::move(digest).error();

  Algorithm algorithm;
  if (const NTSTATUS status = algorithm.open(BCRYPT_ECDSA_P256_ALGORITHM); !BCRYPT_SUCCESS(status))
    return cng_error("BCryptOpenAlgorithmProvider", status);
  // BCRYPT_ECCKEY_BLOB followed by X and Y: the point without its leading 0x04.
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  // cbKey is 32, the byte length of each coordinate. The copy at point.data() + 1 skips the 0x04
  // that verify_p256 has already checked.
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point.data() + 1, 64);
  Key key;
  if (const NTSTATUS status =
          BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.out(),
                              blob.data(), static_cast<ULONG>(blob.size()), 0);
      !BCRYPT_SUCCESS(status))
    return cng_error("BCryptImportKeyPair", status);
  // Unlike the OpenSSL path, CNG takes the signature as the raw 64-byte r‖s, not as DER.
  const NTSTATUS status = BCryptVerifySignature(
      key.get(), nullptr, bytes_of(*digest), static_cast<ULONG>(digest->size()),
      bytes_of(signature), static_cast<ULONG>(signature.size()), 0);
  if (status == kInvalidSignature)
    return false;
  if (!BCRYPT_SUCCESS(status))
    return cng_error("BCryptVerifySignature", status);
  return true;
}

}  // namespace varnel::sys
