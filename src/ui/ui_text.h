// Texts the window derives from account data: the masked e-mail and the days left of a
// subscription. Pure, so that both layouts and the status line agree on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/calendar.h"

namespace varnel {

// "abcdefghi@gmail.com" → "abcd****@**il.com". Counts characters, not bytes.
std::string masked_email(std::string_view email);

// Days from `today` to the YYYY-MM-DD date in `active_until`; negative once it has passed. None
// when the text is not three "-"-separated numbers forming a calendar date.
std::optional<std::int64_t> days_left(std::string_view active_until, const sys::LocalTime& today);
// The value as drawn: decimal, or "—" without a date, with an unreadable one or without a local
// time (pass sys::local_time(sys::unix_now())).
std::string days_left_text(const std::optional<std::string>& active_until,
                           const std::optional<sys::LocalTime>& today);

}  // namespace varnel
