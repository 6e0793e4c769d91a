// Finding the user's Codex CLI. Seamless mode points CODEX_CLI_PATH at our own bridge copy, so
// every search recognises that copy and skips it, or we would end up talking to ourselves.
#pragma once

#include <filesystem>
#include <optional>

#include "base/env_lookup.h"
#include "sys/child.h"

namespace varnel {

// A path whose file stem is "varnel-bridge", ignoring ASCII case.
bool is_bridge(const std::filesystem::path& path);

// CODEX_CLI_PATH (unless it is the bridge or not a file), then the newest install under
// %LOCALAPPDATA%\OpenAI\Codex\bin, then PATH.
std::optional<std::filesystem::path> find_codex(const EnvLookup& env);
std::optional<std::filesystem::path> find_codex();
// The same search without CODEX_CLI_PATH: the bridge uses it to find the real CLI.
std::optional<std::filesystem::path> find_codex_ignoring_cli_path(const EnvLookup& env);
// The second and third steps alone, to explain a failed search.
std::optional<std::filesystem::path> find_codex_in_install_folder(const EnvLookup& env);
std::optional<std::filesystem::path> find_codex_on_path(const EnvLookup& env);

// The environment minus CODEX_CLI_PATH and CODEX_HOME (names compared ignoring ASCII case), so
// that the values set for a relaunched Codex Desktop cannot compete with inherited ones.
sys::Environment environment_without_codex_settings(const sys::Environment& env);

}  // namespace varnel
