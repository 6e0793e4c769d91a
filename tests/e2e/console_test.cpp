// The built executable driven end to end: every console command of the store with its exact
// standard output, standard error and exit code, in temporary homes.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "e2e/console_fixture.h"

namespace varnel {
namespace {

using namespace test;

// The exact usage text that every help form prints to standard output, and that comes before the
// error for an unknown command. Comparisons are byte for byte, so any change to the program's
// command table must be copied here exactly.
const char kUsage[] =
    "varnel 0.4.16 —— 个人版 Codex 账号切换器（Windows）\n"
    "\n"
    "用法：\n"
    "  varnel env                          显示数据目录与活动 Codex 目录\n"
    "  varnel id                           读取当前 Codex 登录身份\n"
    "  varnel list [--json]                列出已登记账号\n"
    "  varnel usage [--json]               查询每个账号的额度（需要 codex.exe）\n"
    "  varnel register                     把当前登录保存为一个账号\n"
    "  varnel import <auth.json>           从文件导入一个账号\n"
    "  varnel switch <ID|邮箱> [--dry-run] 切换到指定账号\n"
    "  varnel switch --auto [--dry-run]    切换到额度最充足的账号\n"
    "  varnel auto-switch [on|off] [--below N] 额度不足时自动切换\n"
    "  varnel connect-seamless             自动连接无感后台（需要时自动重开 Codex）\n"
    "  varnel disable-seamless             恢复启用前的 CLI 设置\n"
    "  varnel seamless-status              检查无感后台与等待中的切换\n"
    "  varnel cancel-switch                取消等待中的换号\n"
    "  varnel desktop                      显示 Desktop 的定位与运行状态\n";

// Each of the three help spellings must exit 0, print only the usage, and leave standard error
// empty.
TEST_F(Console, HelpAndUnknownCommands) {
  for (const char* help : {"help", "-h", "--help"}) {
    SCOPED_TRACE(help);
    expect_output(run({help}), 0, kUsage, "");
  }
  // The usage text comes first, then the error; help needs no data locations at all.
  expect_output(run({"frobnicate"}), 1, kUsage, "\n错误：未知命令：frobnicate\n");
  expect_output(run({"help"}, {{"LOCALAPPDATA", std::nullopt}}), 0, kUsage, "");
}

// With the fixture's defaults, the data home is LOCALAPPDATA/Varnel and the Codex home is
// USERPROFILE/.codex. No config.toml exists in the temporary profile, so the last line reports the
// credential store as unset, which defaults to "file".
TEST_F(Console, EnvPrintsEveryLocation) {
  expect_output(run({"env"}), 0,
                "数据目录        : " + text(data_home()) + "\n" +
                    "index.json      : " + text(data_home() / "index.json") + "\n" +
                    "profiles        : " + text(data_home() / "profiles") + "\n" +
                    "活动 Codex 目录 : " + text(codex_home()) + "\n" +
                    "活动 auth.json  : " + text(codex_home() / "auth.json") + "\n" +
                    "凭据存储        : cli_auth_credentials_store 未设置（默认 \"file\"）\n",
                "");
  // A non-ASCII folder name and a path with a space check that overridden locations are printed
  // through text() unchanged.
  const auto data = tmp_.path() / "数据";
  const auto codex = tmp_.path() / "codex home";
  // The fixture removes VARNEL_DATA_HOME and CODEX_HOME by default, so these overrides are the
  // only source of both roots in this run.
  auto got = run({"env"}, {{"VARNEL_DATA_HOME", text(data)}, {"CODEX_HOME", text(codex)}});
  EXPECT_EQ(got.out, "数据目录        : " + text(data) + "\n" +
                         "index.json      : " + text(data / "index.json") + "\n" +
                         "profiles        : " + text(data / "profiles") + "\n" +
                         "活动 Codex 目录 : " + text(codex) + "\n" +
                         "活动 auth.json  : " + text(codex / "auth.json") + "\n" +
                         "凭据存储        : cli_auth_credentials_store 未设置（默认 \"file\"）\n");
  EXPECT_FALSE(fs::exists(data)) << "env must not create anything";
}

// Codex keeping its login outside auth.json: every command that would register or switch refuses
// before it reads or writes anything else, and env says why.
TEST_F(Console, CredentialStoreOutsideAuthJsonRefusesAndChangesNothing) {
  // Alice is registered from the active login and bob is imported from a file. Both exist before
  // config.toml appears, so this setup runs under the default file store.
  login({"acct-alice", "alice@example.com"});
  ASSERT_EQ(run({"register"}).exit_code, 0);
  const auto bob = tmp_.path() / "bob.json";
  write(bob, forge_auth_json({"acct-bob", "bob@example.com"}));
  ASSERT_EQ(run({"import", text(bob)}).exit_code, 0);
  // Codex's login changed since it was registered; registering it again would store it.
  login({"acct-alice", "alice@new.example.com"});
  const auto config = codex_home() / "config.toml";
  write(config, "model = \"o3\"\ncli_auth_credentials_store = \"keyring\"\n");
  // A byte-for-byte snapshot of the index, the active login and both saved logins. It is compared
  // again after each refused command.
  const std::vector<fs::path> files = {data_home() / "index.json", codex_home() / "auth.json",
                                       data_home() / "profiles" / "acct-alice" / "auth.json",
                                       data_home() / "profiles" / "acct-bob" / "auth.json"};
  std::vector<std::string> before;
  for (const auto& file : files)
    before.push_back(read(file));

  // The exact refusal on standard error. Like every error these tests check, it starts with a
  // newline and prints nothing on standard output.
  const std::string refusal =
      "\n错误：Codex 的设置 cli_auth_credentials_store = \"keyring\"（" + text(config) +
      "）：Varnel 只能切换保存在 auth.json 里的登录，需要 cli_auth_credentials_store = "
      "\"file\"。请改为 \"file\" 或删去这一行，在 Codex 里重新登录后再试；账号未改动\n";
  // VARNEL_SETTINGS_FILE points at a file that must never appear, which shows that
  // connect-seamless refuses before writing its setting.
  const Overrides env = {{"VARNEL_SETTINGS_FILE", text(tmp_.path() / "override.json")}};
  // --dry-run is included even though it changes nothing; it must still be refused. command.back()
  // gives each of these entries a distinct trace label.
  const std::vector<std::vector<std::string>> commands = {{"register"},
                                                          {"switch", "bob"},
                                                          {"switch", "bob", "--dry-run"},
                                                          {"switch", "--auto"},
                                                          {"connect-seamless"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    expect_output(run(command, env), 1, "", refusal);
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(read(files[i]), before[i]) << text(files[i]);
  EXPECT_FALSE(fs::exists(tmp_.path() / "override.json"));

  // env only describes the setting. It names the keyring value and still exits 0, unlike the
  // commands above.
  const auto shown = run({"env"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_TRUE(
      shown.out.ends_with("凭据存储        : cli_auth_credentials_store = \"keyring\"（"
                          "Varnel 需要 \"file\"）\n"))
      << shown.out;

  // A config.toml that cannot be parsed is reported as such, by every command alike.
  write(config, "cli_auth_credentials_store = \n");
  const std::string unreadable =
      "\n错误：无法读取 Codex 的设置文件 " + text(config) + ": 第 1 行第 ";
  // Unlike the keyring case, env fails here too, with exit code 1.
  for (const auto& command : {std::vector<std::string>{"register"}, {"switch", "bob"}, {"env"}}) {
    SCOPED_TRACE(command.front());
    const auto got = run(command, env);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_TRUE(got.err.starts_with(unreadable)) << got.err;
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(read(files[i]), before[i]) << text(files[i]);
}

// Each of the four commands is run once without LOCALAPPDATA and once without USERPROFILE. Every
// run must fail with an empty standard output.
TEST_F(Console, MissingEnvironmentFailsEveryStoreCommand) {
  for (const char* command : {"env", "id", "list", "register"}) {
    SCOPED_TRACE(command);
    expect_output(run({command}, {{"LOCALAPPDATA", std::nullopt}}), 1, "",
                  "\n错误：找不到 LOCALAPPDATA 环境变量\n");
    expect_output(run({command}, {{"USERPROFILE", std::nullopt}}), 1, "",
                  "\n错误：找不到 USERPROFILE 环境变量\n");
  }
  // A data home of our own does not excuse a missing LOCALAPPDATA.
  expect_output(run({"list"}, {{"LOCALAPPDATA", std::nullopt}, {"VARNEL_DATA_HOME", "x"}}), 1, "",
                "\n错误：找不到 LOCALAPPDATA 环境变量\n");
}

// On an empty store, list prints a hint and exits 0, and creates no data home.
TEST_F(Console, ListShowsAccountsInIndexOrder) {
  expect_output(run({"list"}), 0, "还没有登记任何账号。在 Codex 里登录一次后运行 register。\n", "");
  EXPECT_FALSE(fs::exists(data_home()));

  // The index is written by hand: the second account is active, its e-mail is blank, and the third
  // has a short ID and a non-ASCII e-mail.
  write(data_home() / "index.json", R"({"version": 1, "active": "acct-2222-long-id",
    "accounts": [
      {"id": "acct-1111-long-id", "email": "alice@example.com", "added_at": 1},
      {"id": "acct-2222-long-id", "email": "  ", "added_at": 2, "last_used_at": 3},
      {"id": "short", "email": "张三@例子.cn", "added_at": 4}]})");
  // The active row is marked with "* ". The blank e-mail falls back to the shortened ID. IDs
  // longer than eight characters keep their first eight plus "…", so "acct-1111-long-id" becomes
  // "acct-111…", while "short" is printed whole.
  expect_output(run({"list"}), 0,
                "  alice@example.com                acct-111…\n"
                "* acct-222…                        acct-222…\n"
                "  张三@例子.cn                         short\n"
                "\n（* 表示当前账号）\n",
                "");
}

// The empty store gives a null active and an empty array. A misspelt flag gives the usage error
// instead. Neither case creates the data home.
TEST_F(Console, ListAsJson) {
  expect_output(run({"list", "--json"}), 0, "{\n  \"active\": null,\n  \"accounts\": []\n}\n", "");
  expect_output(run({"list", "--jason"}), 1, "", "\n错误：用法：varnel list [--json]\n");
  EXPECT_FALSE(fs::exists(data_home()));

  login({"acct-alice", "alice@example.com"});
  ASSERT_EQ(run({"register"}).exit_code, 0);
  const auto bob = tmp_.path() / "bob.json";
  // Bob's login has no e-mail and a "pro" plan, so his entry shows email null next to that plan.
  Login bob_login("acct-bob", std::nullopt);
  bob_login.plan = "pro";
  write(bob, forge_auth_json(bob_login));
  ASSERT_EQ(run({"import", text(bob)}).exit_code, 0);
  const auto carol = tmp_.path() / "carol.json";
  write(carol, forge_auth_json({"acct-carol", "carol@example.com"}));
  ASSERT_EQ(run({"import", text(carol)}).exit_code, 0);
  // A saved login that cannot be read leaves the index's e-mail and no plan.
  fs::remove(data_home() / "profiles" / "acct-carol" / "auth.json");

  const auto got = run({"list", "--json"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The output must end with the closing brace and a newline.
  EXPECT_TRUE(got.out.ends_with("}\n"));
  const OrderedJson expected = {{"active", "acct-alice"},
                                {"accounts",
                                 {{{"id", "acct-alice"},
                                   {"email", "alice@example.com"},
                                   {"plan", "plus"},
                                   {"subscriptionUntil", "2027-01-31"},
                                   {"current", true}},
                                  {{"id", "acct-bob"},
                                   {"email", nullptr},
                                   {"plan", "pro"},
                                   {"subscriptionUntil", "2027-01-31"},
                                   {"current", false}},
                                  {{"id", "acct-carol"},
                                   {"email", "carol@example.com"},
                                   {"plan", nullptr},
                                   {"subscriptionUntil", nullptr},
                                   {"current", false}}}}};
  // Ordered on both sides, so the members' order is compared too.
  EXPECT_EQ(OrderedJson::parse(got.out, nullptr, false), expected) << got.out;
  // The exact text comparison also pins indentation and the trailing newline, which the parsed
  // comparison above ignores.
  EXPECT_EQ(got.out, dump_pretty(expected) + "\n");
}

TEST_F(Console, CorruptIndexIsReportedAndLeftAlone) {
  // The duplicate "version" key makes the index count as corrupt.
  const std::string corrupt = R"({"version": 1, "version": 2})";
  write(data_home() / "index.json", corrupt);
  for (const char* command : {"list", "register"}) {
    SCOPED_TRACE(command);
    // A login is placed first so that register gets past reading auth.json, and its failure comes
    // from the index.
    login({"acct-1"});
    const auto got = run({command});
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with("\n错误：index.json 内容损坏: ")) << got.err;
    // The corrupt bytes are neither repaired nor overwritten by either command.
    EXPECT_EQ(read(data_home() / "index.json"), corrupt);
  }
}

TEST_F(Console, IdShowsTheActiveLogin) {
  // Without an active auth.json, id fails and names the path it looked for.
  expect_output(run({"id"}), 1, "",
                "\n错误：活动目录里没有 auth.json：" + text(codex_home() / "auth.json") + "\n");
  login({"acct-0123456789", "bob@example.com"});
  // The ten-character prefix shortens to eight plus "…", giving "acct-012…", while "acct-9" is
  // printed whole.
  expect_output(run({"id"}), 0, "账号 ID  : acct-012…\n邮箱     : bob@example.com\n", "");
  login({"acct-9", std::nullopt});
  expect_output(run({"id"}), 0, "账号 ID  : acct-9\n邮箱     : （凭证里没有邮箱）\n", "");
  // An API-key file whose tokens are null is refused as not being a ChatGPT login.
  write(codex_home() / "auth.json", R"({"OPENAI_API_KEY": "sk-x", "tokens": null})");
  expect_output(run({"id"}), 1, "", "\n错误：auth.json 里没有 tokens，可能不是 ChatGPT 登录格式\n");
}

TEST_F(Console, RegisterSavesTheActiveLoginAndMakesItCurrent) {
  const auto active = codex_home() / "auth.json";
  // Register with no active login fails while reading auth.json, before anything in the data home
  // is created.
  auto got = run({"register"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_TRUE(got.err.starts_with("\n错误：读取失败：" + text(active) + ": ")) << got.err;
  EXPECT_FALSE(fs::exists(data_home()));

  login({"acct-0000-alice", "alice@example.com"});
  expect_output(run({"register"}), 0,
                "已登记并设为当前账号：alice@example.com\n账号 ID：acct-000…\n", "");
  const auto saved = data_home() / "profiles" / "acct-0000-alice" / "auth.json";
  // The saved profile is a byte copy of the active auth.json.
  EXPECT_EQ(read(saved), read(active));
  auto first = parse_index(read(data_home() / "index.json"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->active, "acct-0000-alice");

  // A second registration of the same login refreshes it and keeps its record.
  login({"acct-0000-alice", "alice@new.example.com"});
  EXPECT_EQ(run({"register"}).exit_code, 0);
  auto second = parse_index(read(data_home() / "index.json"));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->accounts.size(), 1u);
  // The record keeps its first added_at and takes the new e-mail.
  EXPECT_EQ(second->accounts[0].added_at, first->accounts[0].added_at);
  EXPECT_EQ(second->accounts[0].email, "alice@new.example.com");
  EXPECT_EQ(read(saved), read(active));
}

TEST_F(Console, ImportAddsAnAccountWithoutTouchingTheActiveLogin) {
  // Each import failure is checked in turn: no path gives the usage error, a non-JSON file is
  // invalid, and a missing file is a read failure. None of them creates the data home.
  expect_output(run({"import"}), 1, "", "\n错误：用法：varnel import <auth.json 路径>\n");
  const auto junk = tmp_.path() / "junk.json";
  write(junk, "not json");
  auto got = run({"import", text(junk)});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_TRUE(
      got.err.starts_with("\n错误：这个文件不是有效的 Codex auth.json: auth.json 不是合法 JSON: "))
      << got.err;
  got = run({"import", text(tmp_.path() / "missing.json")});
  EXPECT_TRUE(got.err.starts_with("\n错误：读取失败：" + text(tmp_.path() / "missing.json") + ": "))
      << got.err;
  EXPECT_FALSE(fs::exists(data_home()));

  login({"acct-alice", "alice@example.com"});
  ASSERT_EQ(run({"register"}).exit_code, 0);
  const std::string active_before = read(codex_home() / "auth.json");
  const auto bob = tmp_.path() / "下载" / "bob auth.json";
  write(bob, forge_auth_json({"acct-bob", "bob@example.com"}));
  // The extra argument "ignored" is dropped, and the import still exits 0.
  expect_output(run({"import", text(bob), "ignored"}), 0, "已导入：bob@example.com\n", "");
  // An import only adds to the store; the active Codex login keeps its bytes.
  EXPECT_EQ(read(codex_home() / "auth.json"), active_before);
  EXPECT_EQ(read(data_home() / "profiles" / "acct-bob" / "auth.json"), read(bob));
  // "acct-alice" has ten characters and is shortened to "acct-ali…". "acct-bob" has exactly eight
  // and is shown whole.
  expect_output(run({"list"}), 0,
                "* alice@example.com                acct-ali…\n"
                "  bob@example.com                  acct-bob\n"
                "\n（* 表示当前账号）\n",
                "");
  // Importing the file that is the active login succeeds and also says that it is the current
  // account.
  expect_output(run({"import", text(codex_home() / "auth.json")}), 0,
                "已导入：alice@example.com\n（它同时是当前账号）\n", "");
}

// Every command that changes the index holds its lock from load to save: imports in several
// processes and removals (as the window makes them) at the same moment lose no record and leave
// no folder without one.
TEST_F(Console, CommandsAtOnceKeepEveryRecord) {
  // Three accounts are imported one after another to be removed later. Eight more exist only as
  // files until the concurrent phase.
  std::vector<std::string> leaving, arriving;
  for (int i = 0; i < 3; ++i) {
    leaving.push_back(fmt::format("acct-old-{}", i));
    const auto file = tmp_.path() / (leaving.back() + ".json");
    write(file, forge_auth_json({leaving.back()}));
    ASSERT_EQ(run({"import", text(file)}).exit_code, 0);
  }
  for (int i = 0; i < 8; ++i) {
    arriving.push_back(fmt::format("acct-new-{}", i));
    write(tmp_.path() / (arriving.back() + ".json"), forge_auth_json({arriving.back()}));
  }

  // Slots start at -1, so an import thread that never stored its exit code stands out in the
  // comparison.
  std::vector<int> exits(arriving.size(), -1);
  std::vector<std::string> removals(leaving.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    // Each thread starts a separate process and writes only its own slot i, so the vectors need no
    // lock.
    threads.emplace_back([&, i] {
      exits[i] = run({"import", text(tmp_.path() / (arriving[i] + ".json"))}).exit_code;
    });
  }
  for (std::size_t i = 0; i < leaving.size(); ++i) {
    threads.emplace_back([&, i] {
      // The saved credential is deleted only after the record removal succeeds. An empty string
      // marks a removal that fully succeeded.
      Status removed = remove_account(data_home(), leaving[i]);
      if (removed)
        removed = delete_saved_credential(data_home(), leaving[i]);
      removals[i] = removed ? "" : removed.error().to_string();
    });
  }
  // Every thread is joined before the results are read, so the final index and folders reflect all
  // commands.
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(exits, std::vector<int>(arriving.size(), 0));
  EXPECT_EQ(removals, std::vector<std::string>(leaving.size()));
  std::set<std::string> records, folders;
  const auto index = load_index(data_home());
  ASSERT_TRUE(index) << index.error().to_string();
  for (const auto& record : index->accounts)
    records.insert(record.id);
  for (const auto& entry : fs::directory_iterator(data_home() / "profiles"))
    folders.insert(text(entry.path().filename()));
  // Exactly the eight new IDs must remain. A lost save would drop one, and a leftover or orphaned
  // folder would make the folder set differ from the records.
  EXPECT_EQ(records, std::set<std::string>(arriving.begin(), arriving.end()));
  EXPECT_EQ(folders, records);
}

TEST_F(Console, SwitchChecksItsArgumentsFirst) {
  // --force is refused with the same message for both switch forms.
  expect_output(run({"switch", "a@b.c", "--force"}), 1, "",
                "\n错误：仅支持无感切号；可用参数为 --dry-run。缺少连接时会自动接通 Codex\n");
  expect_output(run({"switch", "--auto", "--force"}), 1, "",
                "\n错误：仅支持无感切号；可用参数为 --dry-run。缺少连接时会自动接通 Codex\n");
  // --dry-run alone has no target, and --auto with a target is misuse; both get the usage line of
  // their own form.
  expect_output(run({"switch", "--dry-run"}), 1, "",
                "\n错误：用法：varnel switch <ID|邮箱> [--dry-run]\n");
  expect_output(run({"switch", "--auto", "bob", "--dry-run"}), 1, "",
                "\n错误：用法：varnel switch --auto [--dry-run]\n");
  // Arguments are checked before the data locations are resolved.
  expect_output(run({"switch"}, {{"LOCALAPPDATA", std::nullopt}}), 1, "",
                "\n错误：用法：varnel switch <ID|邮箱> [--dry-run]\n");
}

TEST_F(Console, AutoSwitchSettingIsShownAndChanged) {
  const auto file = data_home() / "auto-switch.json";
  // With no setting file, auto-switch reports it is off.
  expect_output(run({"auto-switch"}), 0, "自动切换：已关闭\n", "");
  EXPECT_FALSE(fs::exists(data_home())) << "showing the state must not create anything";

  // After each change, a bare auto-switch must print the same state, so the setting is saved and
  // not only echoed. The first "on" uses the default threshold of 5, and flags may come in either
  // order.
  const struct Step {
    std::vector<std::string> args;
    const char* state;
  } steps[] = {
      {{"on"}, "自动切换：已开启（剩余低于 5% 时）"},
      {{"--below", "12"}, "自动切换：已开启（剩余低于 12% 时）"},  // stays on
      {{"off"}, "自动切换：已关闭"},
      {{"--below", "50", "on"}, "自动切换：已开启（剩余低于 50% 时）"},
      {{"on", "--below", "1"}, "自动切换：已开启（剩余低于 1% 时）"},
      {{"off"}, "自动切换：已关闭"},
      {{"on"}, "自动切换：已开启（剩余低于 1% 时）"},  // the threshold outlives "off"
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    auto args = step.args;
    args.insert(args.begin(), "auto-switch");
    expect_output(run(args), 0, std::string(step.state) + "\n", "");
    expect_output(run({"auto-switch"}), 0, std::string(step.state) + "\n", "");
  }
  // The saved form is pretty JSON with no trailing newline.
  EXPECT_EQ(read(file), "{\n  \"enabled\": true,\n  \"below\": 1\n}");

  const std::string saved = read(file);
  // Only whole numbers 1 to 50 are accepted. Zero, 51, a negative, words, a percent suffix, an
  // empty value, a leading space and an overflowing number all get the range error, not the usage
  // error.
  const std::vector<std::vector<std::string>> out_of_range = {
      {"--below", "0"},         {"--below", "51"},
      {"off", "--below", "-5"}, {"--below", "abc"},
      {"--below", "12%"},       {"--below", ""},
      {"--below", " 9"},        {"--below", "99999999999999999999"}};
  for (const auto& args : out_of_range) {
    SCOPED_TRACE(args.back());
    auto full = args;
    full.insert(full.begin(), "auto-switch");
    expect_output(run(full), 1, "", "\n错误：自动切换阈值须在 1–50 之间\n");
  }
  const std::vector<std::vector<std::string>> misuse = {
      {"maybe"}, {"on", "off"}, {"--below"}, {"--below", "5", "--below", "6"}, {"--json"}};
  for (const auto& args : misuse) {
    SCOPED_TRACE(args.front());
    auto full = args;
    full.insert(full.begin(), "auto-switch");
    expect_output(run(full), 1, "", "\n错误：用法：varnel auto-switch [on|off] [--below N]\n");
  }
  EXPECT_EQ(read(file), saved) << "a refused change must leave the setting alone";
}

TEST_F(Console, SeamlessCommandsWithoutABridge) {
  // The store holds alice as active and bob as a second account, and no bridge is installed.
  login({"acct-alice", "alice@example.com"});
  ASSERT_EQ(run({"register"}).exit_code, 0);
  const auto bob = tmp_.path() / "bob.json";
  write(bob, forge_auth_json({"acct-bob", "bob@example.com"}));
  ASSERT_EQ(run({"import", text(bob)}).exit_code, 0);
  const Overrides env = {{"VARNEL_SETTINGS_FILE", text(tmp_.path() / "override.json")}};

  // The e-mail matches regardless of letter case. The dry run changes nothing and reports zero
  // bridges.
  expect_output(run({"switch", "BOB@example.com", "--dry-run"}, env), 0,
                "演练：切换到 bob@example.com；不会关闭窗口或修改账号。\n可用无感后台：0\n", "");
  // "alice" resolves to the current account, so even a dry run is refused.
  expect_output(run({"switch", "alice", "--dry-run"}, env), 1, "",
                "\n错误：该账号已经是当前账号\n");
  // With nothing installed, seamless-status prints JSON saying so, with no sessions, and still
  // exits 0.
  expect_output(run({"seamless-status"}, env), 0,
                "{\n  \"installed\": false,\n  \"sessions\": []\n}\n", "");
  // Cancelling with nothing pending still succeeds.
  expect_output(run({"cancel-switch"}, env), 0, "已取消等待中的换号请求。\n", "");
  // disable-seamless fails when there is no installation to undo.
  const auto disabled = run({"disable-seamless"}, env);
  EXPECT_EQ(disabled.exit_code, 1);
  EXPECT_TRUE(disabled.err.starts_with("\n错误：尚未安装无感后台: ")) << disabled.err;
  // The desktop command reports a failed search and still succeeds.
  expect_output(run({"desktop"}, {{"VARNEL_DESKTOP_EXE", text(tmp_.path() / "no-desktop.exe")}}), 0,
                "未定位到 Codex Desktop：指定的 Codex Desktop 不存在\n", "");
}

TEST_F(Console, BridgeFileNameWinsOverArguments) {
  // The copy keeps the ".exe" extension only where the build produced one.
  const auto name = varnel_exe().extension() == ".exe" ? "VARNEL-BRIDGE.exe" : "VARNEL-BRIDGE";
  const auto copy = tmp_.path() / "bin" / name;
  fs::create_directories(copy.parent_path());
  fs::copy_file(varnel_exe(), copy);
  // Run as VARNEL-BRIDGE, the program acts as the bridge and ignores the "list" argument. Its
  // error has no leading newline, unlike console errors.
  const auto got = run({"list"}, {}, copy);
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("无感后台：")) << got.err;
  // The bridge-run command with the normal name must fail with the same text, so both entry points
  // share one path.
  EXPECT_EQ(run({"bridge-run", "list"}).err, got.err);
}

}  // namespace
}  // namespace varnel
