// The smallest Windows executable image that carries a version resource: headers, one .rsrc
// section and no code. It stands in for Varnel.exe where only its file version matters (the
// native build, which makes no Windows programs) and is the base of malformed images in tests.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::test {

// Offsets in the image below, for tests that damage one part of it.
inline constexpr std::size_t kPeHeaderAt = 0x40;
inline constexpr std::size_t kResourcesAt = 0x200;
inline constexpr std::size_t kVersionInfoAt = kResourcesAt + 0x58;

inline std::string pe_image(std::uint16_t major,
                            std::uint16_t minor,
                            std::uint16_t build,
                            std::uint16_t revision) {
  std::string out(0x400, '\0');
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8 & 0xFF);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  constexpr std::uint32_t kRva = 0x1000;
  constexpr std::uint32_t kVersionSize = 92;
  constexpr std::uint32_t kResourceSize = 0x58 + kVersionSize;

  out.replace(0, 2, "MZ");
  put32(0x3C, kPeHeaderAt);
  out.replace(kPeHeaderAt, 4, std::string("PE\0\0", 4));
  const std::size_t coff = kPeHeaderAt + 4;
  put16(coff, 0x8664);     // x64
  put16(coff + 2, 1);      // one section
  put16(coff + 16, 240);   // PE32+ optional header
  put16(coff + 18, 0x22);  // executable, large-address aware
  const std::size_t opt = coff + 20;
  put16(opt, 0x20B);
  put32(opt + 24, 0x40000000);  // image base (low half)
  put32(opt + 32, 0x1000);      // section alignment
  put32(opt + 36, 0x200);       // file alignment
  put16(opt + 40, 6);           // operating system 6.0
  put16(opt + 48, 6);           // subsystem 6.0
  put32(opt + 56, 0x2000);      // size of image
  put32(opt + 60, 0x200);       // size of headers
  put16(opt + 68, 2);           // GUI
  put32(opt + 108, 16);         // data directories
  put32(opt + 112 + 2 * 8, kRva);
  put32(opt + 112 + 2 * 8 + 4, kResourceSize);
  const std::size_t section = opt + 240;
  out.replace(section, 5, ".rsrc");
  put32(section + 8, kResourceSize);
  put32(section + 12, kRva);
  put32(section + 16, 0x200);
  put32(section + 20, kResourcesAt);
  put32(section + 36, 0x40000040);  // initialised data, readable

  // Type 16 (version) → name 1 → language 0x409 → the data entry.
  const std::size_t r = kResourcesAt;
  put16(r + 0x0E, 1);
  put32(r + 0x10, 16);
  put32(r + 0x14, 0x80000018);
  put16(r + 0x18 + 0x0E, 1);
  put32(r + 0x28, 1);
  put32(r + 0x2C, 0x80000030);
  put16(r + 0x30 + 0x0E, 1);
  put32(r + 0x40, 0x409);
  put32(r + 0x44, 0x48);
  put32(r + 0x48, kRva + 0x58);
  put32(r + 0x4C, kVersionSize);

  const std::size_t v = kVersionInfoAt;
  put16(v, kVersionSize);
  put16(v + 2, 52);
  const std::string key = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i)
    put16(v + 6 + 2 * i, static_cast<unsigned char>(key[i]));
  const std::size_t fixed = v + 40;
  put32(fixed, 0xFEEF04BD);
  put32(fixed + 4, 0x10000);
  put32(fixed + 8, std::uint32_t{major} << 16 | minor);
  put32(fixed + 12, std::uint32_t{build} << 16 | revision);
  put32(fixed + 16, std::uint32_t{major} << 16 | minor);
  put32(fixed + 20, std::uint32_t{build} << 16 | revision);
  put32(fixed + 24, 0x3F);
  put32(fixed + 32, 0x40004);  // VOS_NT_WINDOWS32
  put32(fixed + 36, 1);        // VFT_APP
  return out;
}

}  // namespace varnel::test
