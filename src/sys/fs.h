// File primitives: whole-file reads, durable writes, atomic replacement, and UTF-8 path text.
// The safe replacement built from these lives in the store; nothing else writes persistent files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::sys {

namespace fs = std::filesystem;

// Reads the whole file; refuses files larger than `max_bytes` rather than exhausting memory.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = 64u << 20);
// Creates or truncates the file, writes every byte and flushes it to the disk before returning.
// The file is private to the user where the platform has modes (0600).
Status write_file_durably(const fs::path& path, std::string_view bytes);
// Renames `from` over `to` in one step and makes the rename durable. On Windows a sharing
// violation or access denial (a scanner or Codex holding the target) is retried for about 2 s.
Status move_replace(const fs::path& from, const fs::path& to);
// The target holds either its old content or all of `bytes`, never a mixture, also across a
// power cut: written to a temporary file beside it, made durable, then moved over it. Temporary
// files that a writer which has since died left beside the target go first. The only routine
// that writes persistent files.
Status replace_file(const fs::path& target, std::string_view bytes);
Status create_directories(const fs::path& path);
// Whether `path` is a file this system can start as a program: on Windows a PE image (it starts
// with "MZ"), which the shell scripts npm puts beside codex.exe are not; elsewhere any regular
// file.
bool is_program_file(const fs::path& path);
void remove_file_quietly(const fs::path& path) noexcept;
// Removes a file; one that is already gone is no error.
Status remove_file(const fs::path& path);

// Display form of a path: its text as UTF-8, lossy where the name is not valid Unicode.
std::string path_text(const fs::path& path);
fs::path path_from_utf8(std::string_view text);

// The file's final path as the file system resolves it (links followed, case as stored); none
// when it cannot be resolved, for example because it does not exist.
std::optional<fs::path> final_path(const fs::path& path);
// The comparison form of a path's text: without a leading "\\?\", without trailing "\" and
// "/", ASCII letters lower-cased.
std::string path_compare_key(std::string_view text);
// The comparison form of what a path names: its final path, or where it cannot be resolved the
// absolute path with "." and ".." taken out and the platform's separator. Two spellings of one
// folder ("C:/x" and "C:\x", a short 8.3 name, a subst drive) give the same key.
std::string path_identity(const fs::path& path);
// Whether two paths name the same file: their identities are equal.
bool same_path(const fs::path& a, const fs::path& b);

}  // namespace varnel::sys
