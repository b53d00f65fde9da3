// The reader of replies that come back to back, as pipelined commands get
// them, on any bytes a server may send in any pieces.
//
// However the bytes are cut, the same replies come out in the same order and
// the reader ends in the same state; each reply is one whole reply by
// ReplyComplete, never longer than the reader takes; the replies are the
// bytes as sent, in order, and what is left is what ReplyComplete cannot end.
// Over a real socket, Read gives each reply's code and then -1.
//
// Input: byte 0 picks the longest reply, byte 1 how many cuts, the next bytes
// where they go; the rest is what the server sends.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzWire.h"
#include "net/Reply.h"

using namespace zarvo;

namespace {

struct Result {
    std::vector<std::string> replies;
    int last = 0;
};

// The bytes fed in the pieces the cuts make, every reply taken after each piece.
Result ReadAll(const std::string& bytes, std::vector<std::size_t> cuts, std::size_t max) {
    TReplyReader reader(max);
    TNetSession net;
    Result out;
    std::string reply;
    cuts.push_back(bytes.size());
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        cut = std::clamp(cut, from, bytes.size());
        reader.Feed(bytes.data() + from, cut - from);
        from = cut;
        while ((out.last = reader.Next(&reply)) == 1) out.replies.push_back(reply);
        if (out.last < 0) break;
    }
    FUZZ_CHECK(out.last != 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 16384) return 0;
    const std::size_t max = 4 + data[0] % 128 * 8;
    const std::size_t cutCount = std::min<std::size_t>(data[1] % 16, size - 2);
    const std::string bytes(reinterpret_cast<const char*>(data + 2 + cutCount), size - 2 - cutCount);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, at = 0; i < cutCount; ++i) cuts.push_back(at += data[2 + i]);

    const Result whole = ReadAll(bytes, {}, max);
    const Result pieces = ReadAll(bytes, cuts, max);
    FUZZ_CHECK(pieces.replies == whole.replies);
    FUZZ_CHECK(pieces.last == whole.last);

    std::size_t taken = 0;
    for (const std::string& r : whole.replies) {
        FUZZ_CHECK(r.size() >= 4 && r.size() <= max && r.back() == '\n');
        FUZZ_CHECK(ReplyComplete(r.data(), static_cast<std::int32_t>(r.size()), nullptr) ==
                   static_cast<std::int32_t>(r.size()));
        FUZZ_CHECK(bytes.compare(taken, r.size(), r) == 0);
        taken += r.size();
    }
    const std::string rest = bytes.substr(taken);
    const std::int32_t end =
        ReplyComplete(rest.data(), static_cast<std::int32_t>(std::min(rest.size(), max)), nullptr);
    if (whole.last == 0) FUZZ_CHECK(end == 0 && rest.size() < max);
    else FUZZ_CHECK(end == -1 || (end == 0 && rest.size() >= max));

    // The real read, over a socket whose other end sends the bytes and closes.
    fuzz::QuietNetwork();
    fuzz::WirePair pair;
    FUZZ_CHECK(pair.Ok() && pair.Feed(bytes));
    pair.ShutFar();
    TReplyReader reader(max);
    TNetSession net;
    for (const std::string& r : whole.replies) {
        FUZZ_CHECK(reader.Read(net, pair.Near()) == ReplyCode(r.c_str()));
        FUZZ_CHECK(LastReply(net).text == r.substr(0, r.find('\0')));
    }
    FUZZ_CHECK(reader.Read(net, pair.Near()) == -1);
    return 0;
}
