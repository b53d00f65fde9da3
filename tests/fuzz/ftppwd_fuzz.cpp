// The PWD reply reader (FtpCurrentDir) on any reply a server may send, over a
// real socket whose other end sends the reply and closes.
//
// Whatever the reply, exactly "PWD\r\n" goes out, the directory buffer is
// written only within its 256 bytes and only on success, a reply other than
// 257 comes back as its code (-1 for one that reads as code 1, which would
// pass for success), and a found directory is one line of the
// reply's own characters. And a directory quoted the way servers quote it
// (in double quotes, each quote inside doubled) comes back exactly.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzWire.h"
#include "net/FtpClient.h"
#include "net/SmtpClient.h"

using namespace zarvo;

namespace {

constexpr char kUnset = '\x55';

struct Outcome {
    int result;
    int code;  // of the reply as read back by itself, or -1
    std::string dir;
};

// FtpCurrentDir with the server's side replying with bytes.
Outcome CurrentDir(const std::string& bytes) {
    Outcome out{};
    {
        // The reply as the reader sees it, for the code it must pass on.
        fuzz::WirePair pair;
        FUZZ_CHECK(pair.Ok() && pair.Feed(bytes));
        pair.ShutFar();
        char reply[kFtpShortReplySize];
        TNetSession net;
        out.code = ReadReply(net, pair.Near(), reply, sizeof reply);
    }
    fuzz::WirePair pair;
    FUZZ_CHECK(pair.Ok() && pair.Feed(bytes));
    pair.ShutFar();
    // Exactly the promised size on the heap: a write past it shows up.
    std::vector<char> dir(kFtpDirSize, kUnset);
    TNetSession net;
    out.result = FtpCurrentDir(net, pair.Near(), dir.data(), nullptr);
    FUZZ_CHECK(pair.Drain(pair.Near()) == "PWD\r\n");
    if (out.result == 1) {
        const void* end = std::memchr(dir.data(), '\0', dir.size());
        FUZZ_CHECK(end != nullptr);
        out.dir.assign(dir.data(), static_cast<std::size_t>(static_cast<const char*>(end) - dir.data()));
    } else {
        for (char c : dir) FUZZ_CHECK(c == kUnset);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    fuzz::QuietNetwork();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Any reply.
    Outcome any = CurrentDir(bytes);
    if (any.code == 1) {
        FUZZ_CHECK(any.result == -1);  // never success with nothing found
    } else if (any.code != 257) {
        FUZZ_CHECK(any.result == any.code);
    } else {
        FUZZ_CHECK(any.result == 0 || any.result == 1);
        for (char c : any.dir) {
            FUZZ_CHECK(c != '\r' && c != '\n');
            FUZZ_CHECK(bytes.find(c) != std::string::npos);
        }
        FUZZ_CHECK(any.dir.size() < kFtpShortReplySize);
    }

    // The input as a directory name, quoted as a server quotes it.
    std::string name;
    for (char c : bytes)
        if (c != '\0' && c != '\r' && c != '\n') name += c;
    std::string quoted;
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    const std::string reply = "257 \"" + quoted + "\" is the current directory.\r\n";
    if (reply.size() < kFtpShortReplySize) {
        Outcome named = CurrentDir(reply);
        FUZZ_CHECK(named.code == 257);
        FUZZ_CHECK(named.result == 1);
        FUZZ_CHECK(named.dir == name);
    }
    return 0;
}
