// The release tools refuse what the program would refuse, before a user meets it:
// scripts/sign-update (version limits, file size, the executable's own file version) and the
// configure-time check of the public key a build trusts. Run natively, from the source tree.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/pe_image.h"
#include "sys/calendar.h"
#include "sys/fs.h"
#include "update/update_document.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Both values come from the build as macros: the tests' public key and the source tree's root.
constexpr char kTestKey[] = VARNEL_TEST_UPDATE_KEY;
const fs::path kSource = VARNEL_SOURCE_DIR;

struct Ran {
  int code;
  std::string output;  // standard output and error together
};

// Runs command through the shell with standard error merged into the pipe. code is the exit
// status, or -1 when the process did not exit normally.
Ran run(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Wraps the path in single quotes so spaces in it survive the shell.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Each case writes Varnel.exe, runs scripts/sign-update on it with a version, and expects either
// exit code 1 with the given message and no data.json, or exit code 0 with a document that
// parse_update_document, verify_update_signature and check_issued all accept.
TEST(ReleaseTools, SignUpdateSignsOnlyWhatTheProgramWouldTake) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "Varnel.exe";
  const fs::path document = dir.path() / "data.json";
  const fs::path key = kSource / "tests" / "update-key" / "update-key.pem";
  const auto sign = [&](const std::string& version) {
    return run(quoted(kSource / "scripts" / "sign-update") + " " + quoted(exe) + " " + quoted(key) +
               " " + version);
  };
  struct Case {
    std::string what;
    std::string file;
    std::string version;
    std::string says;  // in its message; none: signed
  };
  const std::string image = test::pe_image(0, 4, 17, 0);
  std::string huge = image;
  // 32u << 20 is 33554432 bytes, 32 MiB; one byte more gives the 33554433 that the script's
  // message reports.
  huge.resize((32u << 20) + 1);
  const std::vector<Case> cases = {
      {"as built", image, "0.4.17", ""},
      {"all four parts", image, "v0.4.17.0", ""},
      {"a part above 65535", test::pe_image(0, 4, 0, 0), "0.4.70000", "has a part above 65535"},
      {"not a version", image, "0.4.x", "is not a version"},
      {"an empty file", "", "0.4.17", "has 0 bytes"},
      {"a file above 32 MiB", huge, "0.4.17", "has 33554433 bytes"},
      {"another version than the file's", image, "0.4.18", "has the file version 0.4.17.0"},
      {"no version resource", "#!/bin/sh\n", "0.4.17", "has no file version"},
      {"a damaged image", image.substr(0, test::kVersionInfoAt), "0.4.17", "has no file version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The document is removed first, so the existence check after a refusal sees only what this
    // run wrote.
    fs::remove(document);
    ASSERT_TRUE(sys::write_file_durably(exe, c.file));
    const Ran got = sign(c.version);
    if (!c.says.empty()) {
      EXPECT_EQ(got.code, 1) << got.output;
      EXPECT_NE(got.output.find(c.says), std::string::npos) << got.output;
      EXPECT_FALSE(fs::exists(document));
      continue;
    }
    ASSERT_EQ(got.code, 0) << got.output;
    // What it wrote is what the program takes: signed under the tests' key, issued just now.
    const auto signed_ = parse_update_document(*sys::read_file(document));
    ASSERT_TRUE(signed_) << signed_.error().to_string();
    EXPECT_EQ(signed_->version, c.version);
    EXPECT_EQ(signed_->size, image.size());
    EXPECT_TRUE(verify_update_signature(*signed_, kTestKey));
    const auto now = static_cast<std::int64_t>(sys::unix_now());
    EXPECT_TRUE(check_issued(*signed_, now, std::nullopt));
    // The issue date must parse and lie within 120 seconds before now.
    EXPECT_LE(now - *parse_issued(signed_->issued), 120);
  }
}

// Runs cmake/update-key.cmake in script mode with a candidate key and the tests' key. An empty key
// and a point on the curve exit 0; each other case exits 1 with its message.
TEST(ReleaseTools, TheBuildTakesOnlyAPointOnP256ThatIsNotTheTestsKey) {
  const auto check = [](const std::string& key) {
    return run(std::string(VARNEL_CMAKE) + " -DVARNEL_UPDATE_PUBLIC_KEY='" + key +
               "' -DVARNEL_TEST_UPDATE_KEY='" + kTestKey + "' -P " +
               quoted(kSource / "cmake" / "update-key.cmake"));
  };
  // The tests' key with one bit of Y flipped: the right shape, off the curve.
  std::string off_curve = kTestKey;
  off_curve[85] = off_curve[85] == 'U' ? 'V' : 'U';
  struct Case {
    std::string what;
    std::string key;
    std::string says;  // none: taken
  };
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"a point on the curve",
       "BBE5TILpD3NNjqHNl/qu8cm8El14PD93eM2nWVAqu3cyrrsoyKx8WifefJybzJQnk0LPZaddEo3owIe8ghLBlzA=",
       ""},
      {"off the curve", off_curve, "is not a point on P-256"},
      {"the tests' key", kTestKey, "is the tests' key"},
      {"too short", "QUJD", "is not the base64 of an uncompressed P-256 point"},
      {"compressed", "A" + std::string(kTestKey).substr(1),
       "is not the base64 of an uncompressed P-256 point"},
  };
  for (const auto& c : cases) {
    // Exit code 0 is expected exactly when the case lists no message.
    const Ran got = check(c.key);
    EXPECT_EQ(got.code, c.says.empty() ? 0 : 1) << c.what << "\n" << got.output;
    if (!c.says.empty()) {
      EXPECT_NE(got.output.find(c.says), std::string::npos) << c.what << "\n" << got.output;
    }
  }
}

}  // namespace
}  // namespace varnel
