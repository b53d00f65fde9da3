// Replies that are about the sender rather than the contact: "you are sending
// too fast" and "you have sent too much today". One table holds them all,
// each row with the page that documents it.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvo {

enum TThrottle : std::uint8_t {
    thNone = 0,   // a reply about the contact or the message, as any other
    thRate = 1,   // too fast: slow down, back off, try the same contact again
    thDaily = 2,  // the day's quota is used up: the run stops until it renews
};

// What a reply (its code and text, on one line, as the server sent it) means
// for the run's pace.
TThrottle ThrottleReply(int code, std::string_view text);

}  // namespace zarvo
