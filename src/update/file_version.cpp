// The file version in the bytes of a Windows executable: the updater reads it from the very bytes
// it has hashed, where GetFileVersionInfoW could only read the file again by its name. Every
// offset comes from the image, so each read is checked against its size.
#include <optional>
#include <vector>

#include "update/update.h"

namespace varnel {

namespace {

constexpr char kNoVersionInfo[] = "下载文件没有有效版本信息";
constexpr char kBadVersionInfo[] = "下载文件版本无效";
constexpr std::uint32_t kVersionResource = 16;  // RT_VERSION
constexpr std::uint32_t kVersionInfoId = 1;     // VS_VERSION_INFO
constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;

// Little-endian reads that fail past the end instead of reading beyond it.
class Image {
 public:
  explicit Image(std::string_view bytes) : bytes_(bytes) {}

  bool has(std::uint64_t at, std::uint64_t n) const {
    return at <= bytes_.size() && n <= bytes_.size() - at;
  }
  std::optional<std::uint32_t> u16(std::uint64_t at) const { return read(at, 2); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return read(at, 4); }

 private:
  std::optional<std::uint32_t> read(std::uint64_t at, int n) const {
    if (!has(at, static_cast<std::uint64_t>(n)))
      return std::nullopt;
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes_[at + static_cast<std::uint64_t>(i)]);
    return value;
  }

  std::string_view bytes_;
};

struct Section {
  std::uint32_t address;  // where it is mapped (relative virtual address)
  std::uint32_t raw_size;
  std::uint32_t raw_offset;  // where its bytes lie in the file
};

// The file offset of `size` bytes mapped at `rva`, when one section holds all of them.
std::optional<std::uint64_t> file_offset(const Image& image,
                                         const std::vector<Section>& sections,
                                         std::uint32_t rva,
                                         std::uint32_t size) {
  for (const Section& s : sections) {
    const std::uint64_t into = std::uint64_t{rva} - s.address;
    if (rva >= s.address && into + size <= s.raw_size && image.has(s.raw_offset + into, size))
      return s.raw_offset + into;
  }
  return std::nullopt;
}

// The first entry of a resource directory whose ID is `id` (any entry when none is asked for):
// its OffsetToData field.
std::optional<std::uint32_t> directory_entry(const Image& image,
                                             std::uint64_t root,
                                             std::uint64_t directory,
                                             std::optional<std::uint32_t> id) {
  const auto named = image.u16(root + directory + 12);
  const auto numbered = image.u16(root + directory + 14);
  if (!named || !numbered)
    return std::nullopt;
  for (std::uint32_t i = 0; i < *named + *numbered; ++i) {
    const std::uint64_t entry = root + directory + 16 + 8 * std::uint64_t{i};
    const auto name = image.u32(entry);
    const auto data = image.u32(entry + 4);
    if (!name || !data)
      return std::nullopt;
    // Named entries come first; an ID is asked for by number only.
    if (!id || (i >= *named && *name == *id))
      return data;
  }
  return std::nullopt;
}

}  // namespace

Result<Version> image_file_version(std::string_view bytes) {
  const Image image(bytes);
  // DOS header, then the PE signature and the COFF header at e_lfanew.
  const auto pe = image.u32(0x3C);
  if (bytes.substr(0, 2) != "MZ" || !pe || !image.has(*pe, 24) ||
      bytes.substr(*pe, 4) != std::string_view("PE\0\0", 4))
    return Error(kNoVersionInfo);
  const auto section_count = image.u16(*pe + 6);
  const auto optional_size = image.u16(*pe + 20);
  const std::uint64_t optional = *pe + 24;
  const auto magic = image.u16(optional);
  if (!section_count || !optional_size || !magic || (*magic != 0x10B && *magic != 0x20B))
    return Error(kNoVersionInfo);
  // The data directories follow the fixed fields, which PE32+ makes 16 bytes longer.
  const std::uint64_t directories = optional + (*magic == 0x20B ? 112 : 96);
  const auto directory_count = image.u32(directories - 4);
  const auto resource_rva = image.u32(directories + 2 * 8);
  const auto resource_size = image.u32(directories + 2 * 8 + 4);
  if (!directory_count || *directory_count < 3 || !resource_rva || !resource_size ||
      directories + 3 * 8 > optional + *optional_size)
    return Error(kNoVersionInfo);

  std::vector<Section> sections;
  const std::uint64_t table = optional + *optional_size;
  for (std::uint32_t i = 0; i < *section_count; ++i) {
    const std::uint64_t at = table + 40 * std::uint64_t{i};
    const auto address = image.u32(at + 12);
    const auto raw_size = image.u32(at + 16);
    const auto raw_offset = image.u32(at + 20);
    if (!address || !raw_size || !raw_offset)
      return Error(kNoVersionInfo);
    sections.push_back({*address, *raw_size, *raw_offset});
  }
  const auto root = file_offset(image, sections, *resource_rva, *resource_size);
  if (!root)
    return Error(kNoVersionInfo);

  // Type, name, language: resource 1 of the version type in its first language, which is what
  // GetFileVersionInfoW finds.
  std::uint64_t directory = 0;
  const std::optional<std::uint32_t> ids[] = {kVersionResource, kVersionInfoId, std::nullopt};
  for (int level = 0; level < 3; ++level) {
    const auto entry = directory_entry(image, *root, directory, ids[level]);
    const bool subdirectory = entry && (*entry & kSubdirectory);
    if (!entry || subdirectory != (level < 2))
      return Error(kNoVersionInfo);
    directory = *entry & ~kSubdirectory;
  }
  const auto data_rva = image.u32(*root + directory);
  const auto data_size = image.u32(*root + directory + 4);
  if (!data_rva || !data_size)
    return Error(kNoVersionInfo);
  const auto block = file_offset(image, sections, *data_rva, *data_size);
  if (!block)
    return Error(kNoVersionInfo);

  // VS_VERSIONINFO: three 16-bit fields, the key "VS_VERSION_INFO" in UTF-16 with its
  // terminator, padding to 32 bits, then the 52 bytes of VS_FIXEDFILEINFO.
  constexpr std::string_view kKey = "VS_VERSION_INFO";
  constexpr std::uint64_t kFixed = 40;
  const auto value_size = image.u16(*block + 2);
  if (*data_size < kFixed + 52 || value_size < 52u)
    return Error(kBadVersionInfo);
  for (std::size_t i = 0; i <= kKey.size(); ++i) {
    const char expected = i < kKey.size() ? kKey[i] : '\0';
    if (image.u16(*block + 6 + 2 * i) != static_cast<std::uint32_t>(expected))
      return Error(kBadVersionInfo);
  }
  const auto signature = image.u32(*block + kFixed);
  const auto ms = image.u32(*block + kFixed + 8);
  const auto ls = image.u32(*block + kFixed + 12);
  if (signature != kFixedInfoSignature || !ms || !ls)
    return Error(kBadVersionInfo);
  return Version{static_cast<std::uint16_t>(*ms >> 16), static_cast<std::uint16_t>(*ms & 0xFFFF),
                 static_cast<std::uint16_t>(*ls >> 16), static_cast<std::uint16_t>(*ls & 0xFFFF)};
}

}  // namespace varnel
