#include "base/json_rpc.h"

#include <cstddef>
#include <vector>

#include "base/text.h"

namespace varnel {
namespace {

// Reads one line as the lenient parse would read it, and keeps only the head: it accepts exactly
// what parse_json() accepts, but checks strings where they lie (escapes, UTF-8, no control
// characters) and copies only the few the head holds, so that a large message costs one pass
// over its bytes and no memory.
class HeadScanner {
 public:
  explicit HeadScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<MessageHead> scan() {
    // A byte-order mark may open the text, and nothing else that starts like one.
    if (p_ != end_ && byte(*p_) == 0xEF) {
      if (end_ - p_ < 3 || byte(p_[1]) != 0xBB || byte(p_[2]) != 0xBF)
        return std::nullopt;
      p_ += 3;
    }
    skip_space();
    MessageHead head;
    if (!(at('{') ? top_object(head) : value()))
      return std::nullopt;
    skip_space();
    // The parser takes a NUL byte for the end of its input.
    if (p_ != end_ && *p_ != '\0')
      return std::nullopt;
    return head;
  }

 private:
  static unsigned byte(char c) { return static_cast<unsigned char>(c); }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool eat(char c) {
    if (!at(c))
      return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }

  bool top_object(MessageHead& head) {
    ++p_;
    skip_space();
    if (eat('}'))
      return true;
    for (;;) {
      std::string name;
      if (!at('"') || !string(&name))
        return false;
      skip_space();
      if (!eat(':'))
        return false;
      skip_space();
      const char* start = p_;
      // An id is kept when it is a string or a number (another type reads as none), a method
      // only as a string.
      if (name == "id" && at('"')) {
        std::string id;
        if (!string(&id))
          return false;
        head.id = std::move(id);
      } else if (name == "method" && at('"')) {
        std::string method;
        if (!string(&method))
          return false;
        head.method = std::move(method);
      } else {
        if (!value())
          return false;
        if (name == "id")
          head.id = number_start(*start) ? Json::parse(start, p_) : Json(nullptr);
        else if (name == "method")
          head.method.reset();
        head.has_result = head.has_result || name == "result";
        head.has_error = head.has_error || name == "error";
      }
      skip_space();
      if (eat('}'))
        return true;
      if (!eat(','))
        return false;
      skip_space();
    }
  }

  static bool number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

  // Any value, containers walked with a stack of their own rather than by recursion.
  bool value() {
    std::vector<char> open;  // the closing bracket of each container we are in
    for (;;) {
      skip_space();
      if (p_ == end_)
        return false;
      bool opened = false;
      if (*p_ == '{' || *p_ == '[') {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_space();
        if (!eat(close)) {
          open.push_back(close);
          opened = true;
          if (close == '}' && !member_name())
            return false;
        }
      } else if (*p_ == '"') {
        if (!string(nullptr))
          return false;
      } else if (number_start(*p_)) {
        if (!number())
          return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      if (opened)
        continue;
      // After a value: close what ends here, then the next element, if any.
      for (;;) {
        if (open.empty())
          return true;
        skip_space();
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        if (!eat(','))
          return false;
        if (open.back() == '}' && !member_name())
          return false;
        break;
      }
    }
  }

  bool member_name() {
    skip_space();
    if (!at('"') || !string(nullptr))
      return false;
    skip_space();
    return eat(':');
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
    return p_ != start;
  }

  bool number() {
    const char* start = p_;
    eat('-');
    if (!eat('0') && !(p_ != end_ && *p_ >= '1' && *p_ <= '9' && digits()))
      return false;
    bool plain = true;
    if (eat('.')) {
      plain = false;
      if (!digits())
        return false;
    }
    if (eat('e') || eat('E')) {
      plain = false;
      if (!eat('+'))
        eat('-');
      if (!digits())
        return false;
    }
    // The parser refuses a number too large for a double: such a number is left to it.
    return (plain && p_ - start <= 18) || Json::accept(start, p_);
  }

  bool hex4(unsigned& code) {
    if (end_ - p_ < 4)
      return false;
    code = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0)
        return false;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  bool escape(std::string* out) {
    if (p_ == end_)
      return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned code = 0;
        if (!hex4(code))
          return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return false;
        }
        if (out)
          append_utf8(*out, code);
        return true;
      }
      default:
        return false;
    }
    if (out)
      *out += plain;
    return true;
  }

  // One character of two to four bytes, as well-formed UTF-8 allows them.
  bool multibyte(std::string* out) {
    char32_t code = 0;
    const std::size_t n =
        decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, code);
    if (n == 0)
      return false;
    if (out)
      out->append(p_, n);
    p_ += n;
    return true;
  }

  // A string at its opening quote; its text into `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const unsigned c = byte(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
          break;
        ++p_;
      }
      if (out)
        out->append(run, p_);
      if (p_ == end_ || byte(*p_) < 0x20)
        return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\') {
        ++p_;
        if (!escape(out))
          return false;
      } else if (!multibyte(out)) {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<MessageHead> read_message_head(std::string_view line) {
  return HeadScanner(line).scan();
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
