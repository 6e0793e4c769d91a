// SHA-256 and ECDSA P-256 signature checks through the operating system's own cryptography:
// CNG on Windows, OpenSSL's libcrypto elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::sys {

// The 32-byte SHA-256 digest of `bytes`.
[[nodiscard]] Result<std::string> sha256(std::string_view bytes);

// Whether `signature` (r‖s, 32 bytes each) is an ECDSA signature over the SHA-256 digest of
// `message` by the P-256 key whose public point is `point` (0x04‖X‖Y, 65 bytes). A signature that
// does not verify is false, not an error; an error means the check itself could not be made.
[[nodiscard]] Result<bool> verify_p256(std::string_view point,
                                       std::string_view message,
                                       std::string_view signature);

namespace detail {
// The platform's half of verify_p256, given a point and a signature of the right shape.
[[nodiscard]] Result<bool> verify_p256_shaped(std::string_view point,
                                              std::string_view message,
                                              std::string_view signature);
}  // namespace detail

}  // namespace varnel::sys
