// A control request line, which any local process may send to a bridge: the bridge's parser
// (only a request with exactly our capability counts) and the switcher's writer (what was
// accepted, written again, reads back the same).
#include "bridge/control_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  constexpr std::string_view kCapability = "5f0c2a9e7d1b4c36a8e2f09d7c4b1e63";
  const auto request = parse_control_request(fuzz::text(data, size), kCapability);
  if (!request)
    return 0;
  const auto line = control_request_line(kCapability, request->method, request->account);
  const auto again = parse_control_request(line, kCapability);
  FUZZ_CHECK(again && again->method == request->method && again->account == request->account);
  FUZZ_CHECK(!parse_control_request(line, kCapability.substr(1)));
  return 0;
}
