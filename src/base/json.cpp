/*
 * Wraps nlohmann parsing so that its exceptions become Error values, and adds member lookup and
 * the dump forms. The strict parse finds duplicate keys with a parser callback that keeps a stack
 * of seen-key sets, one per open object, and throws a private type to stop the parse.
 */
#include "base/json.h"

#include <set>
#include <vector>

namespace varnel {
namespace {

struct DuplicateMember {
  std::string key;
};

}  // namespace

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  const auto it = value.find(key);
  // The pointer refers into `value` and is valid only while `value` is not changed.
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json* value) {
  if (!value || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

std::string_view skip_utf8_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  return bytes;
}

Result<Json> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; the callback sees every key before its value.
  std::vector<std::set<std::string>> open;
  // Always returns true, so nothing is dropped from the result: the only way to reject a duplicate
  // is to throw.
  const Json::parser_callback_t check = [&open](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open.pop_back();
        break;
      case Json::parse_event_t::key:
        // Nested objects have separate sets, so {"a":{"a":1}} passes, while {"a":1,"a":2} fails
        // with: duplicate member "a".
        if (!open.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateMember{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember& dup) {
    return Error("duplicate member \"" + dup.key + "\"");
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace varnel
