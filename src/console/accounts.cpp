// The account commands: where things are, who is logged in, the list, registering, importing,
// and usage.
#include <fmt/format.h>

#include "appserver/usage.h"
#include "base/json.h"
#include "base/text.h"
#include "console/commands.h"
#include "store/codex_config.h"
#include "store/store.h"
#include "sys/fs.h"

namespace varnel::console {

// Prints the five locations before it reads config.toml. A missing config.toml reads as no
// setting, but an unreadable or malformed one returns its error after those lines are already out.
Status cmd_env() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  out(fmt::format("数据目录        : {}\n", sys::path_text(paths->data_home)));
  out(fmt::format("index.json      : {}\n", sys::path_text(index_path(paths->data_home))));
  out(fmt::format("profiles        : {}\n", sys::path_text(profiles_dir(paths->data_home))));
  out(fmt::format("活动 Codex 目录 : {}\n", sys::path_text(paths->codex_home)));
  out(fmt::format("活动 auth.json  : {}\n",
                  sys::path_text(active_credential_path(paths->codex_home))));
  auto store = read_credential_store(paths->codex_home);
  if (!store)
    return std::move(store).error();
  out(fmt::format("凭据存储        : {}\n", credential_store_text(*store)));
  return {};
}

Status cmd_id() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  // Reads the credential in the active Codex directory, not the saved index, so this shows whoever
  // Codex is logged in as, registered or not.
  auto active = read_active_credential(paths->codex_home);
  if (!active)
    return std::move(active).error();
  const auto& identity = active->identity;
  out(fmt::format("账号 ID  : {}\n", short_id(identity.account_id)));
  out(fmt::format("邮箱     : {}\n", identity.email.value_or("（凭证里没有邮箱）")));
  return {};
}

namespace {

// Builds {"active": id or null, "accounts": [...]}, with accounts in index order. Each entry is
// `account_json` plus two keys: the subscription end from the saved identity, and whether it is
// the active record.
OrderedJson list_json(const fs::path& data_home, const AccountIndex& index) {
  OrderedJson accounts = OrderedJson::array();
  for (const auto& record : index.accounts) {
    const auto identity = saved_identity(data_home, record.id);
    OrderedJson entry = account_json(record, identity);
    // Null covers both a record with no saved identity and an identity with no end date, so JSON
    // readers cannot tell those cases apart.
    entry["subscriptionUntil"] = identity && identity->active_until
                                     ? OrderedJson(*identity->active_until)
                                     : OrderedJson(nullptr);
    entry["current"] = index.active == record.id;
    accounts.push_back(std::move(entry));
  }
  OrderedJson doc;
  doc["active"] = index.active ? OrderedJson(*index.active) : OrderedJson(nullptr);
  doc["accounts"] = std::move(accounts);
  return doc;
}

}  // namespace

Status cmd_list(const Args& args) {
  auto json = json_wanted(args, "用法：varnel list [--json]");
  if (!json)
    return std::move(json).error();
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto index = load_index(paths->data_home);
  if (!index)
    return std::move(index).error();
  // JSON mode skips the empty-index hint: with no accounts it still prints the document, with an
  // empty accounts array.
  if (*json) {
    out(dump_pretty(list_json(paths->data_home, *index)) + "\n");
    return {};
  }
  if (index->accounts.empty()) {
    out("还没有登记任何账号。在 Codex 里登录一次后运行 register。\n");
    return {};
  }
  for (const auto& record : index->accounts) {
    const bool active = index->active == record.id;
    std::string label = account_label(record);
    // The width counts characters, not bytes, so Chinese addresses line up too.
    const std::size_t width = char_count(label);
    // Pads to 32 characters. A 10-character label gets 22 spaces. A label of 32 or more is left as
    // it is, so its ID column shifts right.
    if (width < 32)
      label.append(32 - width, ' ');
    out(fmt::format("{} {} {}\n", active ? "*" : " ", label, short_id(record.id)));
  }
  out("\n（* 表示当前账号）\n");
  return {};
}

Status cmd_register() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto record = register_current_login(*paths);
  if (!record)
    return std::move(record).error();
  out(fmt::format("已登记并设为当前账号：{}\n", account_label(*record)));
  out(fmt::format("账号 ID：{}\n", short_id(record->id)));
  return {};
}

Status cmd_import(const Args& args) {
  if (args.empty())
    return Error("用法：varnel import <auth.json 路径>");
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  // The path goes through `path_from_utf8`, so non-ASCII paths given on the command line survive.
  auto record = import_credential_file(*paths, sys::path_from_utf8(args.front()));
  if (!record)
    return std::move(record).error();
  out(fmt::format("已导入：{}\n", account_label(*record)));
  // The import has already succeeded by this point, so a failed reload of the index is not
  // reported; the note is just left out.
  if (auto index = load_index(paths->data_home); index && index->active == record->id) {
    out("（它同时是当前账号）\n");
  }
  return {};
}

Status cmd_usage(const Args& args) {
  auto json = json_wanted(args, "用法：varnel usage [--json]");
  if (!json)
    return std::move(json).error();
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  // The ternary picks between two functions that take the same arguments, so both modes get the
  // same paths, output sink and live environment.
  return (*json ? run_usage_json_command : run_usage_command)(*paths, out, process_env());
}

}  // namespace varnel::console
