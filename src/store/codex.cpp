/*
 * Locates the user's Codex executable in a fixed order: CODEX_CLI_PATH, then the newest codex.exe
 * under the local install folder, then the PATH entries. The first hit wins, and the bridge's own
 * copy is rejected at the CLI_PATH and PATH steps. The bridge-facing variant drops the first step.
 * A separate filter strips the two Codex variables from an environment list.
 */
#include "store/codex.h"

#include "base/text.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace varnel {

namespace fs = std::filesystem;
namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An unset variable, a path that is not a regular file, or the bridge copy all yield nothing, so
// the search falls through to the install folder.
std::optional<fs::path> from_cli_path(const EnvLookup& env) {
  const auto value = env("CODEX_CLI_PATH");
  if (!value)
    return std::nullopt;
  const auto path = sys::path_from_utf8(*value);
  if (!is_file(path) || is_bridge(path))
    return std::nullopt;
  return path;
}

}  // namespace

// Only the stem counts: "D:\x\Varnel-Bridge.exe" matches, as does a stem-only "varnel-bridge". An
// empty stem or ".." never matches.
bool is_bridge(const fs::path& path) {
  const auto stem = path.stem();
  if (stem.empty() || stem == "..")
    return false;
  return ascii_iequals(sys::path_text(stem), "varnel-bridge");
}

// Looks in each subfolder of bin for codex.exe and keeps the one with the latest write time. A
// folder without one is skipped, and so is a file whose time cannot be read.
std::optional<fs::path> find_codex_in_install_folder(const EnvLookup& env) {
  const auto local = env("LOCALAPPDATA");
  if (!local)
    return std::nullopt;
  const auto bin = sys::path_from_utf8(*local) / "OpenAI" / "Codex" / "bin";
  std::error_code ec;
  fs::directory_iterator it(bin, ec);
  if (ec)
    return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the scan but keeps the best candidate found so far.
    if (ec)
      break;
    const auto candidate = it->path() / "codex.exe";
    if (!is_file(candidate))
      continue;
    const auto time = fs::last_write_time(candidate, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // Strictly newer only: on equal times the first in listing order stays.
    if (!best || time > best_time)
      best = candidate, best_time = time;
  }
  return best;
}

std::optional<fs::path> find_codex_on_path(const EnvLookup& env) {
  const auto value = env("PATH");
  if (!value)
    return std::nullopt;
  // PATH folders are tried in order, and within each folder codex.exe is tried before codex, so an
  // earlier folder wins over a newer install later on.
  for (const auto& folder : sys::split_path_list(*value)) {
    for (const char* name : {"codex.exe", "codex"}) {
      const auto candidate = sys::path_from_utf8(folder) / name;
      // npm's global install puts shell shims named codex (and codex.cmd, codex.ps1) on PATH;
      // only a program will do, so a shim is passed over for a codex.exe further on.
      if (!is_bridge(candidate) && sys::is_program_file(candidate))
        return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_codex_ignoring_cli_path(const EnvLookup& env) {
  if (auto found = find_codex_in_install_folder(env))
    return found;
  return find_codex_on_path(env);
}

std::optional<fs::path> find_codex(const EnvLookup& env) {
  if (auto found = from_cli_path(env))
    return found;
  return find_codex_ignoring_cli_path(env);
}

std::optional<fs::path> find_codex() {
  return find_codex([](const std::string& name) { return sys::get_env(name); });
}

// Keeps every other entry in its original order; the two names are dropped whatever their case,
// such as "codex_home".
sys::Environment environment_without_codex_settings(const sys::Environment& env) {
  sys::Environment out;
  for (const auto& [name, value] : env) {
    if (!ascii_iequals(name, "CODEX_CLI_PATH") && !ascii_iequals(name, "CODEX_HOME")) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace varnel
