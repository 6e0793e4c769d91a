/*
 * SHA-256 and P-256 verification through OpenSSL's libcrypto. verify_p256_shaped builds an EC
 * public key from a group name and the raw point with EVP_PKEY_fromdata, turns the raw r‖s into
 * DER with der_signature, and lets EVP_DigestVerify hash and check the message in one call. Each
 * OpenSSL object is held in an Owned pointer, so an early return frees it, and each failure
 * empties the error queue through openssl_error.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "sys/crypto.h"

namespace varnel::sys {

namespace {

// Reports the earliest queued OpenSSL error under the failing call's name, then empties the queue
// so that a later failure does not report this one.
Error openssl_error(const char* call) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return Error(std::string(call) + ": " + text);
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// A unique_ptr that releases its object with the given OpenSSL free function.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The DER form of r‖s, which is what OpenSSL verifies.
Result<std::string> der_signature(std::string_view signature) {
  Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  // r and s are read as 32-byte big-endian numbers. ECDSA_SIG_set0 takes ownership of both only
  // when it succeeds, which is why the failure path frees them.
  BIGNUM* r = BN_bin2bn(bytes_of(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes_of(signature) + 32, 32, nullptr);
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return openssl_error("ECDSA_SIG_set0");
  }
  // A null output buffer asks only for the encoded length. The second call writes into der and
  // advances out.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0)
    return openssl_error("i2d_ECDSA_SIG");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

}  // namespace

Result<std::string> sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                  &size, EVP_sha256(), nullptr))
    return openssl_error("EVP_Digest");
  return digest;
}

Result<bool> detail::verify_p256_shaped(std::string_view point,
                                        std::string_view message,
                                        std::string_view signature) {
  // Both values are copied into mutable strings because the OSSL_PARAM constructors take non-const
  // pointers. A size of 0 lets OpenSSL take the group name's length from its terminator.
  std::string group = "prime256v1";
  std::string public_key(point);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                        public_key.size()),
      OSSL_PARAM_construct_end()};
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> import(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_key = nullptr;
  // Any rejection of the key data here is reported as an error, not as false.
  if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
      EVP_PKEY_fromdata(import.get(), &raw_key, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params)) != 1)
    return openssl_error("EVP_PKEY_fromdata");
  Owned<EVP_PKEY, EVP_PKEY_free> key(raw_key);

  auto der = der_signature(signature);
  if (!der)
    return std::move(der).error();
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return openssl_error("EVP_DigestVerifyInit");
  // Hashes message with SHA-256 and checks the DER signature: 1 is a match, 0 a mismatch and a
  // negative value a failed call.
  const int verified = EVP_DigestVerify(context.get(), bytes_of(*der), der->size(),
                                        bytes_of(message), message.size());
  if (verified < 0)
    return openssl_error("EVP_DigestVerify");
  // A mismatch leaves its reason in the error queue; it is an answer, not a failure.
  ERR_clear_error();
  return verified == 1;
}

}  // namespace varnel::sys
