#include "store/codex_config.h"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

#include "sys/fs.h"

// Parse errors come back as values, as everything else here does; and nothing takes wide
// strings, so toml++'s Windows overloads stay out. The parser's own assertions are off in every
// build, as in its release form: one of them fires on a table header that starts with "=" just
// before the parser reports that header as an error, and a malformed file must be reported, not
// end the program.
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

namespace varnel {
namespace {

constexpr std::string_view kSetting = "cli_auth_credentials_store";
constexpr std::string_view kFile = "file";

// The node as TOML writes it. Held in an array it comes out on one line even when it is a table
// that config.toml spelt as a section: "[ <node> ]".
std::string toml_text(const toml::node& node) {
  toml::array holder;
  holder.push_back(node);
  std::ostringstream out;
  out << toml::toml_formatter(holder, toml::format_flags::allow_unicode_strings);
  std::string text = out.str();
  if (text.starts_with("[ ") && text.ends_with(" ]"))
    text = text.substr(2, text.size() - 4);
  return text;
}

}  // namespace

std::filesystem::path codex_config_path(const std::filesystem::path& codex_home) {
  return codex_home / "config.toml";
}

Result<std::optional<CredentialStoreSetting>> parse_credential_store(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return Error(fmt::format(kCodexConfigInvalid, error.source().begin.line,
                             error.source().begin.column, error.description()));
  }
  const toml::node* node = parsed.table().get(kSetting);
  if (!node)
    return std::optional<CredentialStoreSetting>();
  const auto* string = node->as_string();
  return std::optional(CredentialStoreSetting{toml_text(*node), string && string->get() == kFile});
}

Result<std::optional<CredentialStoreSetting>> read_credential_store(
    const std::filesystem::path& codex_home) {
  const auto path = codex_config_path(codex_home);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec)
    return std::optional<CredentialStoreSetting>();
  auto setting = [&]() -> Result<std::optional<CredentialStoreSetting>> {
    auto bytes = sys::read_file(path);
    if (!bytes)
      return std::move(bytes).error();
    return parse_credential_store(*bytes);
  }();
  if (!setting)
    return std::move(setting).error().context(
        fmt::format(kCodexConfigUnreadable, sys::path_text(path)));
  return setting;
}

Status require_file_credential_store(const std::filesystem::path& codex_home) {
  auto setting = read_credential_store(codex_home);
  if (!setting)
    return std::move(setting).error();
  if (*setting && !(*setting)->file) {
    return Error(fmt::format(kCredentialStoreNotFile, (*setting)->written,
                             sys::path_text(codex_config_path(codex_home))));
  }
  return {};
}

std::string credential_store_text(const std::optional<CredentialStoreSetting>& setting) {
  if (!setting)
    return kCredentialStoreUnset;
  if (setting->file)
    return fmt::format(kCredentialStoreShown, setting->written);
  return fmt::format(kCredentialStoreShownNotFile, setting->written);
}

}  // namespace varnel
