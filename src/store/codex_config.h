// The Codex home's config.toml, read for the one setting Varnel depends on: where Codex keeps its
// login. Varnel moves logins by replacing auth.json; with cli_auth_credentials_store "keyring" or
// "auto" Codex reads the system's credential store before any auth.json, so a switch would change
// nothing for the next Codex start and there would be no login to register. Only "file" (the
// default) is a login Varnel can work with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel {

// The refusal; {} are the value as config.toml writes it and config.toml's path.
inline constexpr char kCredentialStoreNotFile[] =
    "Codex 的设置 cli_auth_credentials_store = {}（{}）：Varnel 只能切换保存在 auth.json "
    "里的登录，需要 cli_auth_credentials_store = \"file\"。请改为 \"file\" 或删去这一行，在 Codex "
    "里重新登录后再试；账号未改动";
// Heads a config.toml that exists but cannot be read or parsed; {} is its path.
inline constexpr char kCodexConfigUnreadable[] = "无法读取 Codex 的设置文件 {}";
// The parser's complaint, the cause under kCodexConfigUnreadable: line, column, message.
inline constexpr char kCodexConfigInvalid[] = "第 {} 行第 {} 列：{}";
// What `varnel env` shows for the setting.
inline constexpr char kCredentialStoreUnset[] =
    "cli_auth_credentials_store 未设置（默认 \"file\"）";
inline constexpr char kCredentialStoreShown[] = "cli_auth_credentials_store = {}";
inline constexpr char kCredentialStoreShownNotFile[] =
    "cli_auth_credentials_store = {}（Varnel 需要 \"file\"）";

std::filesystem::path codex_config_path(const std::filesystem::path& codex_home);

// A top-level cli_auth_credentials_store that config.toml sets.
struct CredentialStoreSetting {
  std::string written;  // as TOML writes it: "keyring" with its quotes, 1, [ "file" ]
  bool file = false;    // exactly the string "file"
};

// The setting in config.toml's text; none when it is not set at the top level. Text that is not
// TOML is an error saying where the parser stopped and why.
Result<std::optional<CredentialStoreSetting>> parse_credential_store(std::string_view text);
// The same for `codex_home`'s config.toml; none when the file does not exist.
Result<std::optional<CredentialStoreSetting>> read_credential_store(
    const std::filesystem::path& codex_home);
// Refuses with kCredentialStoreNotFile unless Codex keeps its login in auth.json; an unreadable
// config.toml is refused too, since what it says cannot be known.
Status require_file_credential_store(const std::filesystem::path& codex_home);
// `varnel env`'s account of the setting.
std::string credential_store_text(const std::optional<CredentialStoreSetting>& setting);

}  // namespace varnel
