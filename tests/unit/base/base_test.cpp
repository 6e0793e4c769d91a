#include <fmt/format.h>
// The base helpers where they can go wrong: base64url against RFC 4648's vectors and its
// rejections, the strict JSON parse, the UTF-8/UTF-16 conversions and trimming, and the error
// chain.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_rpc.h"
#include "base/lines.h"
#include "base/queued_writer.h"
#include "base/text.h"

namespace varnel {
namespace {

using namespace std::string_literals;

// ---- base64url

TEST(Base64Url, Rfc4648VectorsBothWays) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the URL-safe alphabet differs from the standard one.
      {"\xFB\xFF", "-_8"},
      {"\xFB\xEF\xBE", "----"},
      {"\xFF\xFF\xFF", "____"},
      {"\0\0"s, "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

TEST(Base64Url, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  // Every length modulo 3, so that each tail shape is decoded as well.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const auto bytes = all.substr(cut);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << "cut " << cut;
  }
}

TEST(Base64Url, RejectsMalformedText) {
  const std::vector<std::string> bad = {
      "Zg==",        // "=" fill
      "Zm9v=",       // "=" fill after a full group
      "Zm+v",        // standard alphabet
      "Zm/v",        // standard alphabet
      "Zm 9v",       // white space
      "Zm9v\n",      // line break
      "Zm\xC3\xA9",  // non-ASCII
      "Z",           // length % 4 == 1
      "Zm9vY",       // length % 4 == 1
      "A",           // length % 4 == 1, even with no bits set
      "Zm9vA",       // length % 4 == 1, even with no bits set
      "Zh",          // "f" with a non-zero trailing bit
      "Zm9",         // "fo" with non-zero trailing bits
  };
  for (const auto& text : bad) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64_decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(base64_decode("+/+/"), "\xFB\xFF\xBF");
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v-_==", "Zm9vYh==", "Zm=vYg==", "Z==="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// ---- strict JSON

TEST(StrictJson, RejectsRepeatedMembersAndTrailingText) {
  const std::vector<std::string> bad = {
      R"({"a":1,"a":2})",
      R"({"outer":{"a":1,"b":2,"a":3}})",
      R"([{"a":1},{"b":1,"b":1}])",
      R"({"a":1} x)",
      R"({"a":1}{})",
      "",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json_strict(text));
  }
  // The message names the repeated member.
  const auto dup = parse_json_strict(R"({"x":{"key":1,"key":1}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("key"), std::string::npos) << dup.error().message();
}

TEST(StrictJson, SameKeyInSeparateObjectsIsFine) {
  const auto parsed =
      parse_json_strict(R"({"a":{"id":1},"b":{"id":2},"list":[{"id":3},{"id":4}],"id":5} )");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ((*parsed)["list"][1]["id"], 4);
  EXPECT_EQ((*parsed)["id"], 5);
}

TEST(StrictJson, ByteOrderMarkIsDroppedOnlyAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(skip_utf8_bom(bom + "{}"), "{}");
  EXPECT_EQ(skip_utf8_bom("{}"), "{}");
  EXPECT_EQ(skip_utf8_bom(" " + bom), " " + bom);
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
  const auto parsed = parse_json_strict(skip_utf8_bom(bom + R"({"v":1})"));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ((*parsed)["v"], 1);
}

// ---- text

// The head read without the document agrees with the document wherever the document has it.
TEST(MessageHead, ReadsOnlyTheTopLevelAndRejectsWhatIsNotJson) {
  struct Case {
    std::string_view line;
    std::optional<MessageHead> head;
  };
  const auto head = [](Json id, std::optional<std::string> method, bool result, bool error) {
    return MessageHead{std::move(id), std::move(method), result, error};
  };
  const std::vector<Case> cases = {
      {R"({"id":"varnel:1:2","result":{"id":9,"method":"inner"}})",
       head("varnel:1:2", std::nullopt, true, false)},
      {R"({"id":7,"method":"turn/start","params":{"input":[{"id":"x"}]}})",
       head(7, "turn/start", false, false)},
      {R"({"method":"error","params":{"error":{}}})", head(nullptr, "error", false, false)},
      {R"({"id":-3,"error":{"code":-32000}})", head(-3, std::nullopt, false, true)},
      {R"({"id":1.5,"result":null})", head(1.5, std::nullopt, true, false)},
      {R"({"id":true,"method":5})", head(nullptr, std::nullopt, false, false)},
      {R"({"id":{"a":1},"method":["turn/start"]})", head(nullptr, std::nullopt, false, false)},
      {R"({"method":"a","method":"b","id":1,"id":"two"})", head("two", "b", false, false)},
      {R"({"method":"a","method":null})", head(nullptr, std::nullopt, false, false)},
      {R"([{"id":1,"method":"x"}])", head(nullptr, std::nullopt, false, false)},
      {R"("text")", head(nullptr, std::nullopt, false, false)},
      {R"({"id":1)", std::nullopt},
      {R"({"id":1} {})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // What the parser itself accepts and refuses, read the same way.
      {"\xEF\xBB\xBF {\"id\":1}", head(1, std::nullopt, false, false)},
      {"\xEF\xBB {\"id\":1}", std::nullopt},
      {std::string_view("{\"id\":1}\0 trailing", 18), head(1, std::nullopt, false, false)},
      {R"({"\u0069d":"\ud83d\ude00","m\u0065thod":"caf\u00e9"})",
       head("\xF0\x9F\x98\x80", "caf\xC3\xA9", false, false)},
      {R"({"id":"\udc00"})", std::nullopt},
      {R"({"id":"\ud83dx"})", std::nullopt},
      {"{\"method\":\"\xED\xA0\x80\"}", std::nullopt},
      {"{\"method\":\"a\tb\"}", std::nullopt},
      {R"({"id":123456789012345678901234567890})",
       head(1.2345678901234568e29, std::nullopt, false, false)},
      {R"({"id":1,"params":[1e400]})", std::nullopt},
      {R"({"id":1,"params":[1e-400,-0,0.5E+2]})", head(1, std::nullopt, false, false)},
      {R"({"id":01})", std::nullopt},
      {R"({"id":1,"params":[1,]})", std::nullopt},
      {R"({"id":1,"params":{"a":1,}})", std::nullopt},
      {R"({"id":tru})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_message_head(c.line), c.head) << c.line;
    EXPECT_EQ(parse_json(c.line).has_value(), c.head.has_value()) << c.line;
  }
}

// Ids in order, each answer taken once, and an answer to a request given up on still known as
// ours, with numbers and with prefixed strings alike.
TEST(RequestTracker, MatchesEachAnswerOnceAndKnowsLateOnes) {
  const auto head = [](const char* line) { return *read_message_head(line); };
  for (const std::string prefix : {"", "varnel:7:"}) {
    SCOPED_TRACE(prefix);
    RequestTracker requests(std::chrono::milliseconds(500), prefix);
    const auto before = RequestTracker::Clock::now();
    const auto first = requests.open("getAuthStatus", Json{{"includeToken", true}});
    const auto second = requests.open("account/logout", nullptr);
    const Json first_id = prefix.empty() ? Json(1) : Json(prefix + "1");
    EXPECT_EQ(first.id, first_id);
    EXPECT_EQ(
        first.line,
        fmt::format(R"({{"id":{},"method":"getAuthStatus","params":{{"includeToken":true}}}})",
                    first_id.dump()));
    EXPECT_GE(first.deadline, before + std::chrono::milliseconds(500));

    const auto answer = [&](const Json& id) {
      return head(fmt::format(R"({{"id":{},"result":{{}}}})", id.dump()).c_str());
    };
    EXPECT_FALSE(requests.take_answer(
        head(fmt::format(R"({{"id":{},"method":"x"}})", first_id.dump()).c_str())))
        << "a request of the peer's with the same id";
    EXPECT_TRUE(requests.take_answer(answer(first.id)));
    EXPECT_FALSE(requests.take_answer(answer(first.id))) << "answered once";
    requests.give_up(second.id);
    EXPECT_FALSE(requests.take_answer(answer(second.id)));
    EXPECT_TRUE(requests.answers_ours(answer(second.id))) << "a late answer";
    if (prefix.empty()) {
      EXPECT_FALSE(requests.answers_ours(answer(Json(3)))) << "not given yet";
    }
    EXPECT_FALSE(requests.answers_ours(answer(Json("other:1"))));
  }
}

TEST(Text, Utf16RoundTripKeepsNonBmpCharacters) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  const std::u16string wide = u"a\u00E9\u4E2D\U0001F600z";
  EXPECT_EQ(utf8_to_utf16(text), wide);
  EXPECT_EQ(utf16_to_utf8(wide), text);
  EXPECT_EQ(char_count(text), 5u);
}

TEST(Text, InvalidInputBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80", fffd},
      {"\xC0\xAF", fffd + fffd},                    // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate encoded in UTF-8
      {"\xE4\xB8\xAD\xFF", "\xE4\xB8\xAD" + fffd},  // valid text before the bad byte survives
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.bytes)), c.lossy);
  }

  // Unpaired surrogates: a lone high one (also at the very end), a lone low one, and a reversed
  // pair.
  EXPECT_EQ(utf16_to_utf8(u"a\xD800"
                          u"b"),
            "a" + fffd + "b");
  EXPECT_EQ(utf16_to_utf8(u"a\xD83D"), "a" + fffd);
  EXPECT_EQ(utf16_to_utf8(u"\xDC00"), fffd);
  EXPECT_EQ(utf16_to_utf8(u"\xDE00\xD83D"), fffd + fffd);
}

TEST(Text, TrimStripsUnicodeSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"\xE3\x80\x80"
       "a b\xE3\x80\x80",
       "a b"},  // ideographic space U+3000
      {" \t\xC2\xA0"
       "x\r\n",
       "x"},  // NBSP
      {"\xE3\x80\x80 \xE3\x80\x80", ""},
      {"", ""},
      {" \xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文 ends in a non-space
      {" a\x80 ", "a\x80"},  // a stray continuation byte is kept, not stepped over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST(Text, FirstCharsCountsCharactersNotBytes) {
  const std::string text =
      "\xE4\xB8\xAD\xE6\x96\x87"
      "ab";  // 中文ab
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 1), "\xE4\xB8\xAD");
  EXPECT_EQ(first_chars(text, 3),
            "\xE4\xB8\xAD\xE6\x96\x87"
            "a");
  EXPECT_EQ(first_chars(text, 99), text);
  EXPECT_EQ(char_count(text), 4u);
}

TEST(Text, AsciiCaseRulesLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_TRUE(ascii_iequals("User@Example.COM", "user@example.com"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

// ---- Error

TEST(ErrorChain, OutermostFirstJoinedByColons) {
  const Error error = Error("c").context("b").context("a");
  EXPECT_EQ(error.message(), "a");
  EXPECT_EQ(error.chain(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(error.to_string(), "a: b: c");
  EXPECT_EQ(Error("only").to_string(), "only");
}

// Lines as they come in chunks of any size; a line past the cap ends the reading whether or not
// its end has arrived yet, so memory stays bounded by the cap and one read.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Lines, SplitsChunksAndStopsAtTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t cap;
    std::vector<std::string> lines;
    LinesEnd end;
    std::string rest = "";  // what followed the last line, at the end of the stream
  };
  const Case cases[] = {
      {"lines across chunks",
       {"ab", "c\nde\n", "f"},
       8,
       {"abc", "de"},
       LinesEnd::stream_ended,
       "f"},
      {"many lines in one chunk",
       {"a\n\nbc\nd\n"},
       2,
       {"a", "", "bc", "d"},
       LinesEnd::stream_ended},
      {"exactly the cap", {"abcd\n"}, 4, {"abcd"}, LinesEnd::stream_ended},
      {"one past the cap, with its end", {"ok\nabcde\n"}, 4, {"ok"}, LinesEnd::too_long},
      {"past the cap before its end came", {"abc", "de", "f"}, 4, {}, LinesEnd::too_long},
      {"past the cap behind a short line", {"a\nbcd", "e"}, 3, {"a"}, LinesEnd::too_long},
      {"the receiver stops", {"a\nstop\nb\n"}, 8, {"a", "stop"}, LinesEnd::stopped},
      // A line this large is handed over rather than copied; what came after it stays.
      {"a large line, then short ones",
       std::vector<std::string>(9, std::string(8000, 'x')) + std::vector<std::string>{"\na\nb"},
       100000,
       {std::string(72000, 'x'), "a"},
       LinesEnd::stream_ended,
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    std::vector<std::string> lines;
    std::string rest;
    const auto end = read_lines(
        [&](char* buffer, std::size_t size) -> Result<std::size_t> {
          if (next == c.chunks.size())
            return std::size_t{0};
          const std::string& chunk = c.chunks[next++];
          EXPECT_LE(chunk.size(), size);
          chunk.copy(buffer, chunk.size());
          return chunk.size();
        },
        [&](std::string line) {
          lines.push_back(line);
          return line != "stop";
        },
        c.cap, &rest);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(end, c.end);
    if (end == LinesEnd::stream_ended) {
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// A buffer read one line at a time, with the cap of each read (as a local socket reads it), and
// moved with what it holds.
TEST(Lines, ABufferTakesOneLineAtATimeAndMovesWhole) {
  LineBuffer buffer;
  std::string line;
  buffer.append("first\nsecond line\nthi");
  ASSERT_EQ(buffer.take(8, line), LineTake::line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(buffer.take(8, line), LineTake::too_long);
  ASSERT_EQ(buffer.take(64, line), LineTake::line);
  EXPECT_EQ(line, "second line");
  EXPECT_EQ(buffer.take(64, line), LineTake::need_more);
  EXPECT_EQ(buffer.take(2, line), LineTake::too_long);

  LineBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.held(), 0u);
  EXPECT_EQ(moved.rest(), "thi");
  moved.append("rd\n");
  ASSERT_EQ(moved.take(64, line), LineTake::line);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(moved.held(), 0u);
}

// The writer never makes its caller wait for the peer: a peer that stops reading fills the queue
// up to its bound and then the writes fail; a peer whose write fails fails every later one.
TEST(QueuedWriter, NeverWaitsForThePeerAndBoundsWhatWaits) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::string taken;
  QueuedWriter writer(
      [&](std::string_view bytes) -> Status {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return open; });
        if (bytes == "bad")
          return Error("pipe broken");
        taken += bytes;
        return {};
      },
      8);
  EXPECT_TRUE(writer.write("1234"));  // taken up by the writer, which then blocks
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(writer.write("5678"));
  EXPECT_TRUE(writer.write("9abc"));
  const auto full = writer.write("d");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "对方长时间没有读取");
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  writer.finish(std::chrono::seconds(10));
  EXPECT_EQ(taken, "123456789abc");

  QueuedWriter failing([](std::string_view) -> Status { return Error("pipe broken"); }, 8);
  EXPECT_TRUE(failing.write("x"));
  failing.finish(std::chrono::seconds(10));
  EXPECT_EQ(failing.write("y").error().to_string(), "pipe broken");
}

}  // namespace
}  // namespace varnel
