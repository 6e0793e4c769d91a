// Where Codex keeps its login, read from the Codex home's config.toml: which settings Varnel works
// with, what it says about the others, and how an unreadable config.toml is reported.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <string>

#include "store/codex_config.h"
#include "support/fixtures.h"
#include "sys/fs.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(CodexConfig, CredentialStoreTable) {
  const test::TempDir tmp;
  const fs::path config = codex_config_path(tmp.path());
  const std::string shown_path = sys::path_text(config);
  const auto refusal = [&](std::string_view written) {
    return fmt::format(kCredentialStoreNotFile, written, shown_path);
  };
  const std::string unreadable = fmt::format(kCodexConfigUnreadable, shown_path) + ": ";

  const struct {
    const char* name;
    std::optional<std::string> config;  // none: no config.toml
    std::string refused;                // what the refusal starts with; empty: allowed
    std::string env;                    // `varnel env`'s text; empty where the read fails
  } cases[] = {
      {"absent file", std::nullopt, "", kCredentialStoreUnset},
      {"empty file", "", "", kCredentialStoreUnset},
      {"absent key", "model = \"o3\"\n[features]\nplugins = false\n", "", kCredentialStoreUnset},
      {"file", "cli_auth_credentials_store = \"file\"\n", "",
       "cli_auth_credentials_store = \"file\""},
      {"file, literal string, BOM",
       "\xEF\xBB\xBF"
       "cli_auth_credentials_store = 'file'",
       "", "cli_auth_credentials_store = \"file\""},
      {"keyring", "cli_auth_credentials_store = \"keyring\"\n", refusal("\"keyring\""),
       "cli_auth_credentials_store = \"keyring\"（Varnel 需要 \"file\"）"},
      {"auto", "model = \"o3\"\ncli_auth_credentials_store = \"auto\"\n[features]\n",
       refusal("\"auto\""), "cli_auth_credentials_store = \"auto\"（Varnel 需要 \"file\"）"},
      {"ephemeral", "cli_auth_credentials_store = \"ephemeral\"", refusal("\"ephemeral\""),
       "cli_auth_credentials_store = \"ephemeral\"（Varnel 需要 \"file\"）"},
      // Codex's values are lower case; anything else is not "file".
      {"upper case", "cli_auth_credentials_store = \"File\"", refusal("\"File\""),
       "cli_auth_credentials_store = \"File\"（Varnel 需要 \"file\"）"},
      {"non-string", "cli_auth_credentials_store = 1", refusal("1"),
       "cli_auth_credentials_store = 1（Varnel 需要 \"file\"）"},
      {"array holding file", "cli_auth_credentials_store = [\"file\"]", refusal("[ \"file\" ]"),
       "cli_auth_credentials_store = [ \"file\" ]（Varnel 需要 \"file\"）"},
      {"section of that name", "[cli_auth_credentials_store]\nmode = \"file\"\n",
       refusal("{ mode = \"file\" }"),
       "cli_auth_credentials_store = { mode = \"file\" }（Varnel 需要 \"file\"）"},
      // Below a section header a key belongs to that section, not to the top level.
      {"inside a table", "[profiles.work]\ncli_auth_credentials_store = \"keyring\"\n", "",
       kCredentialStoreUnset},
      {"after a section", "[features]\nplugins = false\ncli_auth_credentials_store = \"auto\"\n",
       "", kCredentialStoreUnset},
      {"dotted key", "profiles.cli_auth_credentials_store = \"keyring\"", "",
       kCredentialStoreUnset},
      // The parser's position, not a guess: the fault is on line 3.
      {"malformed", "model = \"o3\"\n\ncli_auth_credentials_store = \n", unreadable + "第 3 行第 ",
       ""},
      {"key given twice",
       "cli_auth_credentials_store = \"file\"\ncli_auth_credentials_store = \"file\"\n",
       unreadable + "第 2 行第 ", ""},
      {"not UTF-8", "cli_auth_credentials_store = \"\xFF\"", unreadable + "第 1 行第 ", ""},
      // Outside strings and comments TOML has no room for non-ASCII text: reported, never
      // misread.
      {"a stray letter after the value", "cli_auth_credentials_store = 'file' \xC3\xA9\n",
       unreadable + "第 1 行第 ", ""},
      {"a stray ideograph before the key",
       "\xE3\x80\x81"
       "cli_auth_credentials_store = 'file'\n",
       unreadable + "第 1 行第 ", ""},
      {"non-ASCII in a comment and a string",
       "# r\xC3\xA9glage\nmodel = \"\xEF\xBB\xA7\"\ncli_auth_credentials_store = \"file\"\n", "",
       "cli_auth_credentials_store = \"file\""},
      // A table header with no key: the parser must say so, not abort.
      {"header starting with =", "cli_auth_credentials_store = 'file'\n[=model]\n",
       unreadable + "第 2 行第 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    if (c.config)
      std::ofstream(config, std::ios::binary) << *c.config;

    const Status required = require_file_credential_store(tmp.path());
    if (c.refused.empty()) {
      EXPECT_TRUE(required) << required.error().to_string();
    } else {
      ASSERT_FALSE(required);
      EXPECT_TRUE(required.error().to_string().starts_with(c.refused))
          << required.error().to_string();
    }
    const auto setting = read_credential_store(tmp.path());
    if (c.env.empty()) {
      ASSERT_FALSE(setting);
      EXPECT_EQ(setting.error().message(), fmt::format(kCodexConfigUnreadable, shown_path));
    } else {
      ASSERT_TRUE(setting) << setting.error().to_string();
      EXPECT_EQ(credential_store_text(*setting), c.env);
    }
  }
}

TEST(CodexConfig, ConfigThatCannotBeReadIsReported) {
  const test::TempDir tmp;
  fs::create_directories(codex_config_path(tmp.path()));
  const Status required = require_file_credential_store(tmp.path());
  ASSERT_FALSE(required);
  // The system's reason rides along as the cause.
  EXPECT_EQ(required.error().message(),
            fmt::format(kCodexConfigUnreadable, sys::path_text(codex_config_path(tmp.path()))));
  EXPECT_GT(required.error().chain().size(), 1u);
}

}  // namespace
}  // namespace varnel
