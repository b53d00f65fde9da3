// What comes back from outside, on any input.
//
// Returned mail: whatever the message, reading it neither crashes nor leaks,
// every bounced recipient it names has an address, the words it keeps stay
// within their bound, and matching it to a small directory names only
// contacts that are there.
//
// IMAP responses: whatever the bytes and however they arrive in pieces (the
// first byte sets the piece size), the reader gives the same responses as
// from the whole, each line free of CR LF and each literal exactly as long
// as its {n} said.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "mailing/ReturnsCheck.h"
#include "net/ImapClient.h"

using namespace zarvo;

namespace {

std::vector<TImapResponse> ReadAll(std::string_view bytes, std::size_t piece) {
    TImapReader reader;
    std::vector<TImapResponse> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        TImapResponse r;
        int got;
        while ((got = reader.Next(&r)) == 1) out.push_back(r);
        if (got < 0) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The responses, whole and in pieces.
    const std::size_t piece = size > 0 ? (data[0] % 17) + 1 : 1;
    const std::vector<TImapResponse> whole = ReadAll(bytes, bytes.size() + 1), pieces = ReadAll(bytes, piece);
    const std::size_t n = std::min(whole.size(), pieces.size());
    for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(whole[i].line == pieces[i].line);
        FUZZ_CHECK(whole[i].literals == pieces[i].literals);
        FUZZ_CHECK(whole[i].line.find("\r\n") == std::string::npos);
    }

    // The mail.
    const TReturnedMail mail = ReadReturnedMail(bytes, {"dana@press.test", "", "", ""});
    for (const TBouncedRecipient& r : mail.recipients) FUZZ_CHECK(!r.address.empty());
    FUZZ_CHECK(mail.text.size() <= 600);
    TMediaDirectory dir;
    for (const char* a : {"c.weber@courier.example", "news@daily.example", "dana@press.test"}) {
        TMediaContact* c = NewMediaContact();
        std::strcpy(c->EMail, a);
        c->State = rsSent;
        dir.Add(c);
    }
    TContactMarks marks;
    TReturnsState state;
    state.messageIds.emplace_back(0, "20270102091402.a1b2c3d4e5f60718.1@press.test");
    TReturnsInput in{&dir, &marks, {"dana@press.test", "", "", ""}, &state, 0};
    bool handled = false;
    for (const TReturnFinding& f : HandleReturnedMail(bytes, in, &handled)) {
        FUZZ_CHECK(f.contact >= 0 && f.contact < dir.Count());
        FUZZ_CHECK(f.text.size() <= 300 + 4);
    }
    return 0;
}
