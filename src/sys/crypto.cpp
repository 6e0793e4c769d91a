#include "sys/crypto.h"

namespace varnel::sys {

Result<bool> verify_p256(std::string_view point,
                         std::string_view message,
                         std::string_view signature) {
  // Anything but an uncompressed point and a 64-byte r‖s cannot be a valid signature.
  if (point.size() != 65 || point[0] != 0x04 || signature.size() != 64)
    return false;
  return detail::verify_p256_shaped(point, message, signature);
}

}  // namespace varnel::sys
