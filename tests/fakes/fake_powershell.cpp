// fake_powershell: a stand-in for powershell.exe under Wine, which has no PowerShell. Tests copy
// it as "powershell.exe" into a folder put first on PATH. It accepts exactly the arguments
// "-NoProfile" "-NonInteractive" "-Command" SCRIPT and knows only the program's own scripts,
// byte for byte (its own copies of them, so that a changed script in the program fails here):
//   read CODEX_CLI_PATH   prints the stored value as a compact JSON string, or null, and a line
//                         break, as ConvertTo-Json and Write-Output do
//   write CODEX_CLI_PATH  stores VARNEL_NEW_OVERRIDE, or removes the value when
//                         VARNEL_REMOVE_OVERRIDE is "1"; like SetEnvironmentVariable, an empty or
//                         unset value removes it too
//   Store package query   prints the content of the file VARNEL_FAKE_STORE_PACKAGE names, as
//                         is, when that variable is set and the file exists; otherwise exits 3,
//                         as the script does when no package is installed
// Any other command line: a message on standard error and exit code 1.
//
// Environment:
//   VARNEL_FAKE_USER_ENV       file holding the user-scope CODEX_CLI_PATH: one JSON value, a
//                              string or null; a missing file is an absent value. Needed by the
//                              two CODEX_CLI_PATH scripts (exit code 2 without it).
//   VARNEL_FAKE_STORE_PACKAGE  see above
//   VARNEL_FAKE_POWERSHELL_LOG file to which every invocation appends one compact JSON line,
//                              {"args":[...],"new_override":..,"remove_override":..,"script":..}
//                              (args without the program; an unset variable is null), so that
//                              tests can see what the script text held
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace {

using varnel::Json;
namespace sys = varnel::sys;

constexpr std::string_view kReadScript =
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$v=[Environment]::GetEnvironmentVariable('CODEX_CLI_PATH','User'); "
    "if($null -eq $v){Write-Output 'null'}else{ConvertTo-Json -InputObject $v -Compress}";

constexpr std::string_view kWriteScript =
    "$ErrorActionPreference='Stop'; [Environment]::SetEnvironmentVariable('CODEX_CLI_PATH', "
    "$(if($env:VARNEL_REMOVE_OVERRIDE -eq '1'){$null}else{$env:VARNEL_NEW_OVERRIDE}), 'User')";

constexpr std::string_view kStoreScript =
    "\n"
    "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\n"
    "$p = Get-AppxPackage -Name OpenAI.Codex | Select-Object -First 1\n"
    "if (-not $p) { exit 3 }\n"
    "[xml]$m = Get-Content -LiteralPath (Join-Path $p.InstallLocation 'AppxManifest.xml')\n"
    "$a = @($m.Package.Applications.Application)[0]\n"
    "@{ executable = (Join-Path $p.InstallLocation $a.Executable); appId = "
    "($p.PackageFamilyName + '!' + $a.Id) } | ConvertTo-Json -Compress\n";

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "fake_powershell: %s\n", message.c_str());
  return code;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

void log_invocation(const std::vector<std::string>& args) {
  const auto log = sys::get_env("VARNEL_FAKE_POWERSHELL_LOG");
  if (!log)
    return;
  const Json line = {{"args", args},
                     {"new_override", optional_json(sys::get_env("VARNEL_NEW_OVERRIDE"))},
                     {"remove_override", optional_json(sys::get_env("VARNEL_REMOVE_OVERRIDE"))},
                     {"script", args.size() == 4 ? Json(args[3]) : Json()}};
  std::ofstream(sys::path_from_utf8(*log), std::ios::binary | std::ios::app)
      << varnel::dump_compact(line) << "\n";
}

int read_user_env(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    print("null\n");
    return 0;
  }
  const auto text = sys::read_file(file);
  if (!text)
    return fail(1, "cannot read the user environment file: " + text.error().to_string());
  const auto value = varnel::parse_json_strict(*text);
  if (!value || !(value->is_string() || value->is_null()))
    return fail(1, "the user environment file must hold a JSON string or null");
  print(varnel::dump_compact(*value) + "\n");
  return 0;
}

int write_user_env(const std::filesystem::path& file) {
  std::optional<std::string> value = sys::get_env("VARNEL_NEW_OVERRIDE");
  if (sys::get_env("VARNEL_REMOVE_OVERRIDE") == "1" || (value && value->empty()))
    value.reset();
  if (auto saved = varnel::sys::replace_file(file, varnel::dump_compact(optional_json(value))); !saved)
    return fail(1, "cannot write the user environment file: " + saved.error().to_string());
  return 0;
}

int query_store_package() {
  const auto file = sys::get_env("VARNEL_FAKE_STORE_PACKAGE");
  if (!file)
    return 3;
  const auto path = sys::path_from_utf8(*file);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return 3;
  const auto text = sys::read_file(path);
  if (!text)
    return fail(1, "cannot read the Store package file: " + text.error().to_string());
  print(*text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::command_line_args(argc, argv);
  log_invocation(args);
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" ||
      args[2] != "-Command") {
    return fail(1, "expected -NoProfile -NonInteractive -Command SCRIPT");
  }
  const std::string& script = args[3];
  if (script == kStoreScript)
    return query_store_package();
  if (script != kReadScript && script != kWriteScript)
    return fail(1, "unknown script: " + script);
  const auto user_env = sys::get_env("VARNEL_FAKE_USER_ENV");
  if (!user_env)
    return fail(2, "VARNEL_FAKE_USER_ENV is not set");
  const auto file = sys::path_from_utf8(*user_env);
  return script == kReadScript ? read_user_env(file) : write_user_env(file);
}
