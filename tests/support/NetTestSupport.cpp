// Shared fixture of the network tests.
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "net/SmtpClient.h"


namespace zarvo::test {

// Static because the callbacks below are plain functions that have no fixture object to reach them
// through.
std::vector<NetEventRecord> NetTest::events;
int NetTest::idleCalls = 0;
std::function<void()> NetTest::onIdle;
std::function<void(const TNetStatus&)> NetTest::onEvent;

namespace {

int RecordEvent(TNetStatus* s) {
    // The text is copied, so the record doesn't depend on the caller's buffer. hasText tells a
    // null text from an empty one, as both are stored as "".
    NetTest::events.push_back({s->event, s->text != nullptr, s->text ? s->text : ""});
    if (NetTest::onEvent) NetTest::onEvent(*s);
    return 0;
}

bool CountingIdle() {
    ++NetTest::idleCalls;
    if (NetTest::onIdle) NetTest::onIdle();
    return false;
}

// Takes upper case digits only, so DecodeWireBody leaves a triplet such as "=3d" undecoded.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string TestHostName() {
    return kTestHostName;
}

void NetTest::SetUp() {
    SmtpSetHostNameSource(TestHostName);
    NetSetCancel(0);
    NetLimitWaits(net, 0);
    events.clear();
    idleCalls = 0;
    onIdle = nullptr;
    onEvent = nullptr;
    NetIdleProc = CountingIdle;
    status = TNetStatus{};
    status.callback = RecordEvent;
}

void NetTest::TearDown() {
    SmtpSetHostNameSource(nullptr);
    NetIdleProc = NetDefaultIdleProc;
    // The hooks may refer to locals of the test that has just ended, so they must not outlive it.
    onIdle = nullptr;
    onEvent = nullptr;
    NetSetCancel(0);
    NetLimitWaits(net, 0);
    NetSetTimeLimits(net, TNetTimeLimits{});
    NetEndWait(net);
}

std::vector<std::uint32_t> NetTest::EventCodes() const {
    std::vector<std::uint32_t> codes;
    for (const auto& e : events) codes.push_back(e.event);
    return codes;
}

std::vector<std::string> NetTest::EventTexts(std::uint32_t event) const {
    std::vector<std::string> texts;
    for (const auto& e : events)
        if (e.event == event) texts.push_back(e.text);
    return texts;
}

void NetTest::CancelWhen(std::function<bool()> condition) {
    // The closure carries its own done flag, so the condition is not asked again once it has held,
    // and a cancel flag the test clears later stays clear. It replaces any onIdle hook set before.
    onIdle = [condition = std::move(condition), done = false]() mutable {
        if (!done && condition()) {
            done = true;
            NetSetCancel(1);
        }
    };
}

QuitBound::QuitBound(std::uint32_t ms) {
    SmtpSetQuitAfterCancelMs(ms);
}

QuitBound::~QuitBound() {
    // Sets 0 rather than the earlier value, so these objects don't nest: the end of an inner one
    // also ends the outer one's bound.
    SmtpSetQuitAfterCancelMs(0);
}

// The socket stays bound without listen: connections to the port are refused, and the system won't
// hand the port to another socket meanwhile. If bind or getsockname fails, port_ stays 0.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
        port_ = ntohs(sin.sin_port);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

std::string DecodeWireBody(const std::string& wire) {
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        char c = wire[i];
        // Skips the first of two leading dots, so a line "..a" reads ".a"; a single leading dot is
        // kept.
        if (lineStart && c == '.' && i + 1 < wire.size() && wire[i + 1] == '.') ++i;
        lineStart = false;
        if (c == ' ' || c == '\t') {
            // White space that ends an encoded line is transport padding: readers delete it.
            std::size_t end = wire.find_first_not_of(" \t", i);
            if (end == std::string::npos || wire.compare(end, 2, "\r\n") == 0) {
                // Stops one short of the line end because the loop's ++i follows: in "ab \t\r\n"
                // the blanks start at 2 and end is 4, so i becomes 3 and the CR is read next.
                // Blanks inside a line fail the test above and are copied.
                i = (end == std::string::npos ? wire.size() : end) - 1;
                continue;
            }
        }
        if (c == '=' && wire.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
            // A soft break joins the text but still starts a new line on the wire, where a doubled
            // dot has to be undone.
            lineStart = true;
            continue;
        }
        if (c == '=' && i + 2 < wire.size() && HexValue(wire[i + 1]) >= 0 && HexValue(wire[i + 2]) >= 0) {
            // "=3D" gives 3 * 16 + 13 = 61, the '=' itself. A decoded "=0A" doesn't count as a
            // line start, as only a LF on the wire does.
            out += static_cast<char>(HexValue(wire[i + 1]) * 16 + HexValue(wire[i + 2]));
            i += 2;
            continue;
        }
        out += wire[i];
        if (wire[i] == '\n') lineStart = true;
    }
    return out;
}

void PrepareMailing(std::uint16_t port, TSettings* settings, TPressRelease* release) {
    SmtpSetHostNameSource(TestHostName);
    SmtpPort = port;
    SetDefaultSettings(settings);
    // Written after SetDefaultSettings, so that the defaults cannot replace the loopback address.
    std::strcpy(settings->SmtpServer, "127.0.0.1");
    std::strcpy(release->ContactName, "Ann Sender");
    std::strcpy(release->ContactEmail, "ann@example.com");
    std::strcpy(release->Headline, "News");
    std::strcpy(release->ReleaseText, "Text.");
    std::strcpy(release->Subject, "Our news");
}

TMailingContext MailingContextOf(TPressRelease* release, const TSettings* settings, TMediaDirectory* directory,
                                 TMailingHost* host, std::string projectFile) {
    // The context keeps the pointers it is given, so the caller's objects must outlive it; only
    // the project file name is moved in.
    TMailingContext ctx;
    ctx.release = release;
    ctx.settings = settings;
    ctx.directory = directory;
    ctx.projectFileName = std::move(projectFile);
    ctx.host = host;
    return ctx;
}

}  // namespace zarvo::test
