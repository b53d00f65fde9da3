// SMTP throughput against the tools a user would pick instead, and what a
// wait on a silent server costs.
//
// Throughput: one session of 2000 messages per shape (5 recipients with a
// 10 KB body; 1 and 50 recipients with 4 KB) to smtp-sink on loopback, sent by
// our library (the mailing run's send path: SmtpReset, SmtpMailFrom,
// SmtpRcptTo, SmtpSendMessage), by Postfix's smtp-source and by a Python
// smtplib client, alternating in each round. Each client's session is timed
// from just before it connects to the acceptance of its last message; the time
// per message is the time between two acceptances.
//
// Without ZARVO_BENCH_SINK_PORT (bench/run starts smtp-sink and sets it) the
// session goes to a small sink inside this program and the peers are left out.
//
// Environment: ZARVO_BENCH_SINK_PORT, ZARVO_SMTP_SOURCE (default
// /usr/sbin/smtp-source), ZARVO_PYTHON (default /usr/bin/python3),
// ZARVO_BENCH_RUNS, ZARVO_BENCH_MESSAGES (default 2000).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchSink.h"
#include "BenchSupport.h"
#include "base/Shell.h"
#include "mailing/MailingRun.h"
#include "media/Selection.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"

using namespace zarvo;
using namespace zarvo::bench;

namespace {

const char* const kFrom = "press@bench.test";
const char* const kSubject = "Bench release";

// A plain ASCII body of exactly `bytes` bytes in CR LF lines shorter than the
// encoder's line limit, so that it goes on the wire as it is, for every client.
std::string PlainBody(std::size_t bytes) {
    std::string body;
    for (int line = 1; body.size() < bytes; ++line)
        body += Fmt("Line %d of the release text: the company opens a new office downtown.\r\n", line);
    body.resize(bytes - 2);
    body += "\r\n";
    return body;
}

std::string Recipient(int message, int r, int perMessage) {
    return Fmt("contact%d@bench.test", message * perMessage + r);
}

// One client's session: when each message was accepted, in seconds since just
// before the connection. Empty when the session failed.
using TCompletions = std::vector<double>;

struct TShape {
    int messages;
    int recipients;
    std::size_t bodyBytes;
};

// withReset false leaves out the RSET that the mailing run sends before every
// message: the peers send none, and a round trip is most of a message's time.
TCompletions OurSession(const TShape& shape, const std::string& body, std::uint16_t port, bool withReset = true) {
    SmtpPort = port;
    TNetStatus status;
    TCompletions done;
    done.reserve(static_cast<std::size_t>(shape.messages));
    auto t0 = Clock::now();
    std::int32_t sock = -1;
    if (SmtpOpen(&sock, "127.0.0.1", &status) != 1) return {};
    bool ok = true;
    for (int m = 0; ok && m < shape.messages; ++m) {
        ok = (!withReset || SmtpReset(sock, &status) == 1) && SmtpMailFrom(sock, kFrom, &status) == 1;
        std::string first = Recipient(m, 0, shape.recipients);
        for (int r = 0; ok && r < shape.recipients; ++r)
            ok = SmtpRcptTo(sock, Recipient(m, r, shape.recipients).c_str(), &status) == 1;
        ok = ok && SmtpSendMessage(sock, kFrom, first.c_str(), kSubject, mkPlain, body.c_str(), &status) == 1;
        if (ok) done.push_back(SecondsSince(t0));
    }
    SmtpQuit(sock, &status);
    if (!ok) return {};
    return done;
}

// smtp-source -c writes its counter followed by CR each time a DATA command
// completes; the moment each CR arrives is that message's acceptance.
TCompletions SmtpSourceSession(const TShape& shape, const std::string& program, std::uint16_t port) {
    std::vector<std::string> args = {program,
                                     "-c",
                                     "-d",
                                     "-s",
                                     "1",
                                     "-m",
                                     std::to_string(shape.messages),
                                     "-r",
                                     std::to_string(shape.recipients),
                                     "-l",
                                     std::to_string(shape.bodyBytes),
                                     "-f",
                                     kFrom,
                                     "-t",
                                     "contact@bench.test",
                                     "-S",
                                     kSubject,
                                     "-M",
                                     "bench.test",
                                     "127.0.0.1:" + std::to_string(port)};
    int fd = -1;
    auto t0 = Clock::now();
    pid_t pid = SpawnWithPipe(args, &fd);
    if (pid < 0) return {};
    TCompletions done;
    done.reserve(static_cast<std::size_t>(shape.messages));
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        double now = SecondsSince(t0);
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\r') done.push_back(now);
    }
    ::close(fd);
    if (!Reaped(pid) || static_cast<int>(done.size()) != shape.messages) return {};
    return done;
}

// The Python client prints each acceptance time, one per line, measured from
// just before it connects.
TCompletions SmtplibSession(const TShape& shape, const std::string& python, const std::string& bodyFile,
                            std::uint16_t port) {
    std::vector<std::string> args = {python,
                                     ZARVO_BENCH_DIR "/smtplib_client.py",
                                     "127.0.0.1",
                                     std::to_string(port),
                                     std::to_string(shape.messages),
                                     std::to_string(shape.recipients),
                                     bodyFile};
    int fd = -1;
    pid_t pid = SpawnWithPipe(args, &fd);
    if (pid < 0) return {};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    TCompletions done;
    const char* p = out.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        done.push_back(v);
        p = end;
    }
    if (!Reaped(pid) || static_cast<int>(done.size()) != shape.messages) return {};
    return done;
}

// One client's figures, one entry per round; a failed round holds no value.
struct TFigures {
    std::vector<std::optional<double>> rate;   // messages per second
    std::vector<std::optional<double>> p99Ms;  // 99th percentile of the time per message

    void Add(const TCompletions& done) {
        if (done.size() < 2 || done.back() <= 0) {
            rate.emplace_back();
            p99Ms.emplace_back();
            return;
        }
        rate.push_back(static_cast<double>(done.size()) / done.back());
        std::vector<double> gaps;
        for (std::size_t i = 1; i < done.size(); ++i) gaps.push_back((done[i] - done[i - 1]) * 1000);
        p99Ms.push_back(Percentile(gaps, 99));
    }
    static std::vector<double> Values(const std::vector<std::optional<double>>& v) {
        std::vector<double> out;
        for (const auto& x : v)
            if (x) out.push_back(*x);
        return out;
    }
    std::string Show(const std::vector<std::optional<double>>& v, int decimals, const char* unit) const {
        if (v.empty()) return "";
        std::vector<double> got = Values(v);
        return got.empty() ? "failed" : Num(Median(got), decimals) + unit;
    }
    std::string Rate() const { return Show(rate, 0, " msg/s"); }
    std::string P99() const { return Show(p99Ms, 2, " ms"); }
};

// The median of the rounds' ratios: ours and the peer's of one round ran one
// after the other, under the same load of the machine.
std::string Ratio(const TFigures& ours, const TFigures& peer, bool rate) {
    const auto& a = rate ? ours.rate : ours.p99Ms;
    const auto& b = rate ? peer.rate : peer.p99Ms;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] && b[i] && *b[i] > 0) ratios.push_back(*a[i] / *b[i]);
    return ratios.empty() ? "" : Num(Median(ratios), 2);
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

bool Executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

void BenchThroughput(const BenchFolder& folder) {
    const int runs = Runs(5);
    const int messages = std::atoi(EnvOr("ZARVO_BENCH_MESSAGES", "2000").c_str());
    const int sinkPort = std::atoi(EnvOr("ZARVO_BENCH_SINK_PORT", "0").c_str());
    const std::string smtpSource = EnvOr("ZARVO_SMTP_SOURCE", "/usr/sbin/smtp-source");
    const std::string python = EnvOr("ZARVO_PYTHON", "/usr/bin/python3");
    const bool peers = sinkPort > 0;
    const bool haveSource = peers && Executable(smtpSource);
    const bool havePython = peers && Executable(python);
    const TShape shapes[] = {{messages, 5, 10240}, {messages, 1, 4096}, {messages, 50, 4096}};
    for (const TShape& shape : shapes) {
        const std::string body = PlainBody(shape.bodyBytes);
        const std::string bodyFile = folder.File("body.txt");
        std::ofstream(bodyFile, std::ios::binary) << body;
        TFigures ours, noReset, source, lib;
        for (int round = 0; round < runs; ++round) {
            for (bool withReset : {true, false}) {
                TFigures& f = withReset ? ours : noReset;
                if (peers) {
                    f.Add(OurSession(shape, body, static_cast<std::uint16_t>(sinkPort), withReset));
                } else {
                    Sink sink(false);
                    f.Add(OurSession(shape, body, sink.Port(), withReset));
                }
            }
            if (haveSource) source.Add(SmtpSourceSession(shape, smtpSource, static_cast<std::uint16_t>(sinkPort)));
            if (havePython) lib.Add(SmtplibSession(shape, python, bodyFile, static_cast<std::uint16_t>(sinkPort)));
        }
        std::string what = Fmt("%d messages x %d recipients, %d KB body", shape.messages, shape.recipients,
                               static_cast<int>(shape.bodyBytes / 1024));
        const char* section = peers ? "1. Mail throughput (smtp-sink)" : "1. Mail throughput (in-bench sink)";
        PrintRow({section, what + ": messages/s", ours.Rate(), source.Rate(), Ratio(ours, source, true), lib.Rate(),
                  Ratio(ours, lib, true), "within 10% of smtp-source, ahead of smtplib"});
        PrintRow({section, what + ": time per message, 99th percentile", ours.P99(), source.P99(),
                  Ratio(ours, source, false), lib.P99(), Ratio(ours, lib, false), "no cluster near 40 ms"});
        PrintRow({section, "  the same session without the RSET before each message: messages/s", noReset.Rate(),
                  source.Rate(), Ratio(noReset, source, true), lib.Rate(), Ratio(noReset, lib, true),
                  Fmt("diagnostic: %d round trips a message instead of %d", shape.recipients + 3, shape.recipients + 4)});
    }
}

// A headless mailing run whose session waits for the greeting of a server that
// accepted and stays silent, cancelled after 5 s by the idle procedure.
Clock::time_point gCancelAt;
bool CancelAtDeadline() {
    if (Clock::now() >= gCancelAt) NetSetCancel(1);
    return false;
}

void BenchSilentServer(const BenchFolder& folder) {
    Sink silent(true);
    SmtpPort = silent.Port();
    TSettings settings{};
    SetDefaultSettings(&settings);
    CopyToSlot(settings.SmtpServer, sizeof settings.SmtpServer, "127.0.0.1");
    TPressRelease* release = NewReleaseRecord();
    CopyToSlot(release->ContactEmail, kTextSlot, kFrom);
    TMediaDirectory dir;
    TMediaContact* c = NewMediaContact();
    CopyToSlot(c->EMail, kContactTextSlot, "editor@bench.test");
    c->State = rsSelected;
    dir.Add(c);
    QuietHost host;
    TMailingContext ctx;
    ctx.release = release;
    ctx.settings = &settings;
    ctx.directory = &dir;
    ctx.projectFileName = folder.File("silent.zpr");
    ctx.host = &host;
    TNetStatus status;
    status.callback = MailingStatusHandler;

    NetIdleProc = CancelAtDeadline;
    double cpu0 = ProcessCpuSeconds();
    auto start = Clock::now();
    gCancelAt = start + std::chrono::seconds(5);
    RunMailing(ctx, &status);
    double wall = SecondsSince(start);
    double cpu = ProcessCpuSeconds() - cpu0;
    NetIdleProc = NetDefaultIdleProc;
    NetSetCancel(0);
    FreeReleaseRecord(release);
    PrintRow({"3. Waiting on a silent server", Fmt("headless run, cancelled after %s s: cpu (user + system)", Num(wall, 2)),
              Num(cpu, 3) + " s", "", "", "", "", "below 0.1 s"});
}

}  // namespace

int main() {
    InstallAllocationGuard();
    BenchFolder folder;
    if (!folder.Ok()) {
        std::fputs("cannot make a temporary folder\n", stderr);
        return 1;
    }
    BenchThroughput(folder);
    BenchSilentServer(folder);
    return 0;
}
