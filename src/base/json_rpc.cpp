#include "base/json_rpc.h"

#include <cstddef>

namespace varnel {
namespace {

// Takes the members of the top-level object that a head holds and drops every other value as it
// is read.
class HeadReader : public nlohmann::json_sax<Json> {
 public:
  MessageHead head;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override {
    if (depth_ == 1 && member_ == Member::method)
      head.method = std::move(value);
    return scalar(Json(nullptr), &value);
  }
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1)
      return true;
    member_ = name == "id" ? Member::id : name == "method" ? Member::method : Member::other;
    if (name == "result")
      head.has_result = true;
    else if (name == "error")
      head.has_error = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Member { other, id, method };

  // A value at the top level's member: an id is kept when it is a string or a number (another
  // type reads as none), a method only as a string.
  bool scalar(Json value, string_t* text = nullptr) {
    if (depth_ != 1)
      return true;
    if (member_ == Member::id)
      head.id = text                ? Json(std::move(*text))
                : value.is_number() ? std::move(value)
                                    : Json(nullptr);
    else if (member_ == Member::method && !text)
      head.method.reset();
    member_ = Member::other;
    return true;
  }
  bool open() {
    if (depth_ == 1)
      scalar(Json(nullptr));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Member member_ = Member::other;
};

}  // namespace

std::optional<MessageHead> read_message_head(std::string_view line) {
  HeadReader reader;
  if (!Json::sax_parse(line.begin(), line.end(), &reader))
    return std::nullopt;
  return std::move(reader.head);
}

RequestTracker::RequestTracker(std::chrono::milliseconds limit, std::string id_prefix)
    : limit_(limit), prefix_(std::move(id_prefix)) {}

RequestTracker::Request RequestTracker::open(std::string_view method, Json params) {
  const std::uint64_t n = next_++;
  Json id = prefix_.empty() ? Json(n) : Json(prefix_ + std::to_string(n));
  OrderedJson request;
  request["id"] = id;
  request["method"] = method;
  request["params"] = OrderedJson(std::move(params));
  open_.insert(id.dump());
  return {std::move(id), dump_compact(request), Clock::now() + limit_};
}

bool RequestTracker::take_answer(const MessageHead& head) {
  return !head.method && open_.erase(head.id.dump()) > 0;
}

void RequestTracker::give_up(const Json& id) {
  open_.erase(id.dump());
}

bool RequestTracker::answers_ours(const MessageHead& head) const {
  if (head.method)
    return false;
  if (!prefix_.empty())
    return head.id.is_string() && head.id.get<std::string>().starts_with(prefix_);
  return head.id.is_number_unsigned() && head.id.get<std::uint64_t>() < next_;
}

}  // namespace varnel
