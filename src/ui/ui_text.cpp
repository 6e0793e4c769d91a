/*
 * Builds the masked e-mail and the days-left count from account text, using code-point counts from
 * the text helpers and a pure calendar computation. days_left splits the date, checks it against
 * the real month lengths, then subtracts two day numbers. days_left_text turns any missing piece
 * into a dash.
 */
#include "ui/ui_text.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace varnel {

namespace {

// The last `count` code points (all of them when shorter).
std::string_view last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = char_count(text);
  if (total <= count)
    return text;
  // Skips the first total − count characters by their byte length: "gmail" with count 2 skips 3
  // characters and gives "il".
  return text.substr(first_chars(text, total - count).size());
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  std::int64_t value = 0;
  // At most nine digits keeps any accepted value far inside int64; empty parts, as in "2026--01",
  // fail here.
  if (text.empty() || text.size() > 9)
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12a" stops early and fails.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

bool is_leap(std::int64_t year) {
  // 1900 is not a leap year; 2000 is.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1–12; days_left checks that before calling.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar (Howard Hinnant's days_from_civil).
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Trace 1970-03-01: era 4, year_of_era 370, day_of_year 0, day_of_era 135139, giving 584388 +
  // 135139 − 719468 = 59, the 31 + 28 days of January and February.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::string masked_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos)
    return std::string(email);
  const std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);

  // Keeps up to four characters of the local part; a shorter one is kept whole.
  std::string out(first_chars(local, 4));
  out += "****@";
  // The last dot splits off the suffix: "mail.example.org" keeps ".org" and masks "mail.example"
  // to "**le".
  const auto dot = domain.rfind('.');
  if (dot == std::string_view::npos) {
    out += domain;
    return out;
  }
  const std::string_view name = domain.substr(0, dot);
  if (char_count(name) >= 3) {
    out += "**";
    out += last_chars(name, 2);
  } else {
    out += name;
  }
  out += domain.substr(dot);
  return out;
}

std::optional<std::int64_t> days_left(std::string_view active_until, const sys::LocalTime& today) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = active_until.find('-', start);
    // With no dash left, npos − start still reaches past the end, which substr clamps, so the last
    // part runs to the end of the text.
    auto number = parse_number(active_until.substr(start, dash - start));
    if (!number)
      return std::nullopt;
    parts.push_back(*number);
    if (dash == std::string_view::npos)
      break;
    start = dash + 1;
  }
  if (parts.size() != 3)
    return std::nullopt;
  const std::int64_t year = parts[0], month = parts[1], day = parts[2];
  // A date that does not exist has no day number; showing a count for "2026-02-31" would quietly
  // mean 3 March.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::nullopt;
  // Example: "2026-03-01" against 2026-02-27 gives 2, since 2026 is not a leap year.
  return day_number(year, month, day) - day_number(today.year, today.month, today.day);
}

std::string days_left_text(const std::optional<std::string>& active_until,
                           const std::optional<sys::LocalTime>& today) {
  if (!active_until || !today)
    return "—";
  const auto days = days_left(*active_until, *today);
  return days ? std::to_string(*days) : "—";
}

}  // namespace varnel
