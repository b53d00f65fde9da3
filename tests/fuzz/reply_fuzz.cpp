// The reply protocol on any bytes a server may send.
//
// ReplyComplete must stay inside the count it is given, end a reply only just
// after a line feed, and give the same answer for every longer read of the
// same bytes (the receive loop asks again each time more has arrived), so a
// reply never ends in two places. ReplyCode reads at most three characters.
// ReadReply over a real socket must then consume exactly that reply, leave
// what follows it for the next read, and fail when the reply does not fit.
//
// Input: byte 0 picks the reply buffer size, the rest is what the server sends.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzWire.h"
#include "base/TextFormat.h"
#include "net/SmtpClient.h"

using namespace zarvo;

namespace {

std::int32_t Complete(const std::string& bytes, std::size_t count) {
    // A copy of just the bytes the test may see: reading past them shows up.
    std::vector<char> seen(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    std::int32_t r = ReplyComplete(seen.data(), static_cast<std::int32_t>(count), nullptr);
    FUZZ_CHECK(r >= -1 && r <= static_cast<std::int32_t>(count));
    if (r > 0) FUZZ_CHECK(r >= 4 && seen[static_cast<std::size_t>(r) - 1] == '\n');
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::int32_t bufferSize = 1 + (data[0] % 64) * 64;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t n = bytes.size();

    const std::int32_t end = Complete(bytes, n);
    // The same answer at every shorter read that could have been the last one:
    // before the end nothing is complete, from the end on it is the same end.
    std::vector<std::size_t> counts = {0, 1, 3, 4, 5};
    if (end > 0) {
        for (std::int32_t d = -2; d <= 2; ++d) counts.push_back(static_cast<std::size_t>(std::max(0, end + d)));
    }
    for (std::size_t k = 0, lines = 0; k < n && lines < 32; ++k) {
        if (bytes[k] != '\n') continue;
        ++lines;
        for (std::size_t d : {0, 1, 2, 4, 5}) counts.push_back(k + d);
    }
    for (std::size_t m : counts) {
        if (m > n) continue;
        std::int32_t r = Complete(bytes, m);
        if (end > 0) FUZZ_CHECK(r == (m >= static_cast<std::size_t>(end) ? end : 0));
        else if (end == 0) FUZZ_CHECK(r == 0);
        else FUZZ_CHECK(r == 0 || r == -1);
    }

    // ReplyCode: the number of the first three characters; digits read as such.
    const std::string text = bytes.substr(0, bytes.find('\0'));
    const int code = ReplyCode(text.c_str());
    FUZZ_CHECK(code >= -99 && code <= 999);
    if (text.size() >= 3 && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[2]))
        FUZZ_CHECK(code == (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));

    // The real read, over a socket whose other end sends the bytes and closes.
    fuzz::QuietNetwork();
    fuzz::WirePair pair;
    FUZZ_CHECK(pair.Ok() && pair.Feed(bytes));
    pair.ShutFar();
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize), '\x55');
    TNetSession net;
    const int got = ReadReply(net, pair.Near(), buffer.data(), bufferSize);
    const bool fits = end > 0 && end <= bufferSize - 1;
    if (fits) {
        FUZZ_CHECK(std::memcmp(buffer.data(), bytes.data(), static_cast<std::size_t>(end)) == 0);
        FUZZ_CHECK(buffer[static_cast<std::size_t>(end)] == '\0');
        FUZZ_CHECK(got == ReplyCode(buffer.data()));
        // What follows the reply is still there for the next read.
        std::string rest;
        char chunk[4096];
        for (ssize_t k; (k = recv(pair.Near(), chunk, sizeof chunk, 0)) > 0;) rest.append(chunk, static_cast<std::size_t>(k));
        FUZZ_CHECK(rest == bytes.substr(static_cast<std::size_t>(end)));
    } else {
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(std::memchr(buffer.data(), '\0', static_cast<std::size_t>(bufferSize)) != nullptr);
    }
    return 0;
}
