// SMTP throughput against the tools a user would pick instead, and what a
// wait on a silent server costs.
//
// Throughput: one session of 2000 messages per shape (5 recipients with a
// 10 KB body; 1 and 50 recipients with 4 KB) to smtp-sink on loopback, sent by
// our library (the mailing run's lockstep send path: SmtpMailFrom, SmtpRcptTo,
// SmtpSendMessage; and, as a diagnostic, with SmtpReset before each message,
// which the run sends only after a failed one), by Postfix's smtp-source and by a Python
// smtplib client, alternating in each round. Each client's session is timed
// from just before it connects to the acceptance of its last message; the time
// per message is the time between two acceptances.
//
// Without ZARVO_BENCH_SINK_PORT (bench/run starts smtp-sink and sets it) the
// session goes to a small sink inside this program and the peers are left out.
//
// Wide area: the same clients and shapes, one session of 200 messages each,
// through a proxy of this program that delays every byte by 15 ms each way, to
// smtp-sink and (for chunking, which smtp-sink does not offer) to Postfix's
// smtpd that bench/run starts with its own configuration, every message
// discarded. Our client goes the whole mailing run (RunMailing) with the speed
// settings of each row; its acceptances are the moments the run's host is
// told of a higher sent count.
//
// Environment: ZARVO_BENCH_SINK_PORT, ZARVO_SMTP_SOURCE (default
// /usr/sbin/smtp-source), ZARVO_PYTHON (default /usr/bin/python3),
// ZARVO_BENCH_RUNS, ZARVO_BENCH_MESSAGES (default 2000); for the wide area
// ZARVO_BENCH_SMTPD_PORT (without it no chunking rows), ZARVO_BENCH_DELAY_MS
// (default 15, each way), ZARVO_BENCH_WIDE_MESSAGES (default 200) and
// ZARVO_BENCH_WIDE_RUNS (default 1); ZARVO_BENCH_WIDE_ONLY=TEXT runs only the
// clients whose rows name TEXT ("Connections=4", "smtp-source").
//
// Speed (sections 7 and 8): 600 personal messages with a 2 MB file over 4
// connections to smtp-sink against smtp-source in 4 sessions, with the
// processor time a message costs beyond its text; across the proxy, our run
// to Postfix's smtpd chunked (with and without the immediate
// acknowledgements) and to an ideal server of this program (IdealServer.h),
// beside smtp-source, smtplib and nodemailer's pooled transport (bench/run
// installs it; NODE_PATH, ZARVO_NODE); and the bytes a refused contact costs.
// ZARVO_BENCH_KIT_MESSAGES (600), ZARVO_BENCH_PEER_MESSAGES (40),
// ZARVO_BENCH_SPEED_PART=kit|link.
//
// Arguments: "loopback", "wide" or "speed" runs only that part; none runs everything.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchSink.h"
#include "BenchSupport.h"
#include "DelayProxy.h"
#include "IdealServer.h"
#include "base/Shell.h"
#include "mailing/MailingRun.h"
#include "mailing/ReleaseMail.h"
#include "media/Selection.h"
#include "project/ReleaseRecord.h"
#include "net/MailMessage.h"
#include "net/SmtpClient.h"
#include "net/Socket.h"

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
    TNetSession net;
    TCompletions done;
    done.reserve(static_cast<std::size_t>(shape.messages));
    auto t0 = Clock::now();
    std::int32_t sock = -1;
    if (SmtpOpen(net, &sock, "127.0.0.1", &status) != 1) return {};
    bool ok = true;
    for (int m = 0; ok && m < shape.messages; ++m) {
        ok = (!withReset || SmtpReset(net, sock, &status) == 1) && SmtpMailFrom(net, sock, kFrom, &status) == 1;
        std::string first = Recipient(m, 0, shape.recipients);
        for (int r = 0; ok && r < shape.recipients; ++r)
            ok = SmtpRcptTo(net, sock, Recipient(m, r, shape.recipients).c_str(), &status) == 1;
        ok = ok && SmtpSendMessage(net, sock, kFrom, first.c_str(), kSubject, mkPlain, body.c_str(), &status) == 1;
        if (ok) done.push_back(SecondsSince(t0));
    }
    SmtpQuit(net, sock, &status);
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

// A client script's acceptance times, one number each as it prints them;
// nothing unless it ran to its end with one for every message.
TCompletions ScriptCompletions(const std::vector<std::string>& args, int messages) {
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
    if (!Reaped(pid) || static_cast<int>(done.size()) != messages) return {};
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
    return ScriptCompletions(args, shape.messages);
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
    std::string Rate(int decimals = 0) const { return Show(rate, decimals, " msg/s"); }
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

std::string Spread(const std::vector<std::optional<double>>& v, int decimals);
std::string AimMet(bool met);
double RatioValue(const TFigures& ours, const TFigures& peer);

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
        // The mailing run sends RSET only after a transaction that failed, so
        // its lockstep session is the one without.
        const double toSource = RatioValue(noReset, source);
        PrintRow({section, what + ": messages/s", noReset.Rate(), source.Rate(), Ratio(noReset, source, true),
                  lib.Rate(), Ratio(noReset, lib, true),
                  "at least 0.9 of smtp-source: " + AimMet(toSource >= 0.9) + "; ahead of smtplib; spread " +
                      Spread(noReset.rate, 0) + ", smtp-source " + Spread(source.rate, 0)});
        PrintRow({section, what + ": time per message, 99th percentile", noReset.P99(), source.P99(),
                  Ratio(noReset, source, false), lib.P99(), Ratio(noReset, lib, false), "no cluster near 40 ms"});
        PrintRow({section, "  the same session with an RSET before each message: messages/s", ours.Rate(),
                  source.Rate(), Ratio(ours, source, true), lib.Rate(), Ratio(ours, lib, true),
                  Fmt("diagnostic: %d round trips a message instead of %d", shape.recipients + 4, shape.recipients + 3)});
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


// ---- Wide area: a 30 ms round trip ----

// The run's host, stamping each rise of the count it shows (the contacts
// processed, its first number): a message accepted is a group's worth of
// contacts more. None is refused here, which the session checks at its end.
class StampingHost final : public QuietHost {
public:
    explicit StampingHost(Clock::time_point t0) : t0_(t0) {}
    void SetProgressCount(std::string_view text) override {
        const std::size_t digit = text.find_first_of("0123456789");
        if (digit == std::string_view::npos) return;
        const std::int32_t processed = std::atoi(std::string(text.substr(digit)).c_str());
        if (processed > last_) stamps_.push_back({SecondsSince(t0_), processed});
        last_ = std::max(last_, processed);
    }
    // One entry per accepted message of perMessage contacts.
    TCompletions Completions(int perMessage) const {
        TCompletions done;
        std::int32_t messages = 0;
        for (const auto& [at, sent] : stamps_)
            for (; (messages + 1) * perMessage <= sent; ++messages) done.push_back(at);
        return done;
    }

private:
    Clock::time_point t0_;
    std::int32_t last_ = 0;
    std::vector<std::pair<double, std::int32_t>> stamps_;
};

// The speed settings of one row of ours.
struct TWideClient {
    const char* name;
    std::uint8_t pipelining, chunking, connections;
    bool toSmtpd;  // Postfix's smtpd (offers CHUNKING) rather than smtp-sink
};

// A release whose rendered text carries about `bytes` bytes: the release text
// up to its slot, then the headline and the sender's block for the rest.
void FillRelease(TPressRelease* r, std::size_t bytes) {
    CopyToSlot(r->ContactEmail, kTextSlot, kFrom);
    CopyToSlot(r->ContactName, kTextSlot, "Press Office");
    CopyToSlot(r->Subject, kTextSlot, kSubject);
    const std::size_t text = std::min<std::size_t>(bytes, kReleaseTextSlot - 1);
    CopyToSlot(r->ReleaseText, kReleaseTextSlot, PlainBody(text));
    std::size_t rest = bytes - text;
    for (char* slot : {r->Headline, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                       r->ContactZip, r->ContactCountry, r->ContactPhone, r->ContactFax}) {
        if (rest == 0) break;
        std::string words;
        while (words.size() < std::min<std::size_t>(rest, kTextSlot - 1)) words += "Harbour Street Business Park ";
        words.resize(std::min<std::size_t>(rest, kTextSlot - 1));
        CopyToSlot(slot, kTextSlot, words);
        rest -= words.size();
    }
}

// The settings of a row: the defaults' session to 127.0.0.1:port, groups of
// the shape's recipients, plain text like the peers' messages.
TSettings WideSettings(const TWideClient& client, const TShape& shape, std::uint16_t port) {
    TSettings set{};
    SetDefaultSettings(&set);
    set.MailKind = mkPlain;
    CopyToSlot(set.SmtpServer, sizeof set.SmtpServer, "127.0.0.1");
    set.ServerPort = port;
    set.GroupSize = shape.recipients;
    set.Pipelining = client.pipelining;
    set.Chunking = client.chunking;
    set.Connections = client.connections;
    return set;
}

// One mailing run of shape.messages messages of shape.recipients contacts each.
TCompletions OurWideSession(const TShape& shape, const TWideClient& client, std::uint16_t port,
                            const BenchFolder& folder) {
    TSettings set = WideSettings(client, shape, port);
    TPressRelease* release = NewReleaseRecord();
    FillRelease(release, shape.bodyBytes);
    TMediaDirectory dir;
    for (int i = 0; i < shape.messages * shape.recipients; ++i) {
        TMediaContact* c = NewMediaContact();
        c->Id = 100000 + i;
        CopyToSlot(c->Name, kContactTextSlot, Fmt("Editor %d", i));
        CopyToSlot(c->EMail, kContactTextSlot, Recipient(i, 0, 1));
        c->State = rsSelected;
        dir.Add(c);
    }
    TMailingContext ctx;
    ctx.release = release;
    ctx.settings = &set;
    ctx.directory = &dir;
    ctx.projectFileName = folder.File("wide.zpr");
    auto t0 = Clock::now();
    StampingHost host(t0);
    ctx.host = &host;
    TNetStatus status;
    status.callback = MailingStatusHandler;
    const TMailingRun run = RunMailing(ctx, &status);
    FreeReleaseRecord(release);
    if (run.End != reCompleted || run.SentCount != shape.messages * shape.recipients) {
        std::fprintf(stderr, "wide area, %s: %d of %d contacts reached (%s)\n", client.name, run.SentCount,
                     shape.messages * shape.recipients, run.Why.c_str());
        return {};
    }
    return host.Completions(shape.recipients);
}

// The size of the message our client sends in a shape, header included.
std::uint64_t OurMessageBytes(const TShape& shape) {
    TSettings set = WideSettings({"", 1, 1, 1, false}, shape, 25);
    TPressRelease* release = NewReleaseRecord();
    FillRelease(release, shape.bodyBytes);
    const char* to = shape.recipients == 1 ? "contact0@bench.test" : kFrom;
    std::uint64_t bytes = MailMessageSize(ReleaseMail(*release, set, to, "Editor 0"));
    FreeReleaseRecord(release);
    return bytes;
}

// A peer behind the proxy for its own check: an echo of every byte, or a
// sink that answers one byte when the stream has ended.
class ProxyPeer {
public:
    explicit ProxyPeer(bool echo) : echo_(echo) {
        listener_ = LoopbackListener(&port_, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ProxyPeer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve() {
        int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        NoDelay(conn);
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (echo_ && ::send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (!echo_) ::send(conn, "k", 1, MSG_NOSIGNAL);
        ::close(conn);
    }
    bool echo_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What the proxy adds, measured: the round trip of a one-byte ping (median of
// 20) and the rate of a 10 MB stream one way (its time less one round trip,
// the time its last byte and the answer spend on the way).
void CheckProxy(const char* section, std::chrono::nanoseconds oneWay) {
    double pingMs = 0;
    {
        ProxyPeer echo(true);
        DelayProxy proxy(echo.Port(), oneWay);
        int fd = ConnectToLoopback(proxy.Port());
        std::vector<double> ms;
        char b = 'p';
        for (int i = 0; fd >= 0 && i < 20; ++i) {
            auto t0 = Clock::now();
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, MSG_WAITALL) != 1) break;
            ms.push_back(SecondsSince(t0) * 1000);
        }
        pingMs = Median(ms);
        PrintRow({section, "the delaying proxy: one-byte ping, round trip (median of 20)",
                  ms.size() == 20 ? Num(pingMs, 2) + " ms" : "failed", "", "", "", "",
                  Fmt("set: %s ms each way", Num(std::chrono::duration<double, std::milli>(oneWay).count(), 1))});
        // Ten pings in ten writes at once, as a pipelining client sends its
        // commands: the last answer must come after one round trip, not ten.
        auto t0 = Clock::now();
        bool ok = fd >= 0;
        for (int i = 0; ok && i < 10; ++i) ok = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
        char answers[10];
        ok = ok && ::recv(fd, answers, sizeof answers, MSG_WAITALL) == static_cast<ssize_t>(sizeof answers);
        const double burstMs = SecondsSince(t0) * 1000;
        if (fd >= 0) ::close(fd);
        PrintRow({section, "the delaying proxy: ten pings sent at once, the last answer",
                  ok ? Num(burstMs, 2) + " ms" : "failed", "", "", "", "",
                  "one round trip, not ten: a burst stays a burst"});
    }
    {
        ProxyPeer sink(false);
        DelayProxy proxy(sink.Port(), oneWay);
        int fd = ConnectToLoopback(proxy.Port());
        const std::string stream(10 << 20, 's');
        auto t0 = Clock::now();
        bool ok = fd >= 0 && ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(stream.size());
        char b = 0;
        ok = ok && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &b, 1, MSG_WAITALL) == 1;
        double seconds = SecondsSince(t0) - pingMs / 1000;
        if (fd >= 0) ::close(fd);
        PrintRow({section, "the delaying proxy: a 10 MB stream one way",
                  ok && seconds > 0 ? Num(10.0 / seconds, 0) + " MB/s" : "failed", "", "", "", "",
                  "its time less one round trip; far above what the sessions below carry"});
    }
}

std::string AimMet(bool met) {
    return met ? "met" : "not met";
}

// The median ratio of ours to the peer's, as a number (0 when there is none).
double RatioValue(const TFigures& ours, const TFigures& peer) {
    std::string r = Ratio(ours, peer, true);
    return r.empty() ? 0 : std::atof(r.c_str());
}

void BenchWideArea(const BenchFolder& folder) {
    const int sinkPort = std::atoi(EnvOr("ZARVO_BENCH_SINK_PORT", "0").c_str());
    const int smtpdPort = std::atoi(EnvOr("ZARVO_BENCH_SMTPD_PORT", "0").c_str());
    const double delayMs = std::atof(EnvOr("ZARVO_BENCH_DELAY_MS", "15").c_str());
    const int messages = std::atoi(EnvOr("ZARVO_BENCH_WIDE_MESSAGES", "200").c_str());
    const int runsEnv = std::atoi(EnvOr("ZARVO_BENCH_WIDE_RUNS", "1").c_str());
    const int runs = runsEnv > 0 ? runsEnv : 1;
    const std::string smtpSource = EnvOr("ZARVO_SMTP_SOURCE", "/usr/sbin/smtp-source");
    const std::string python = EnvOr("ZARVO_PYTHON", "/usr/bin/python3");
    // Only the clients whose row names contain this text (the peers are
    // "smtp-source" and "smtplib"), to measure one setting again.
    const std::string only = EnvOr("ZARVO_BENCH_WIDE_ONLY", "");
    auto wanted = [&only](const std::string& name) { return name.find(only) != std::string::npos; };
    const auto oneWay = std::chrono::nanoseconds(static_cast<std::int64_t>(delayMs * 1e6));
    const std::string section = Fmt("6. Wide area: %s ms each way, one session of %d messages", Num(delayMs, 0),
                                    messages);
    CheckProxy(section.c_str(), oneWay);
    if (sinkPort <= 0) {
        std::fputs("wide area: no smtp-sink (bench/run starts it)\n", stderr);
        return;
    }
    DelayProxy toSink(static_cast<std::uint16_t>(sinkPort), oneWay);
    std::optional<DelayProxy> toSmtpd;
    if (smtpdPort > 0) toSmtpd.emplace(static_cast<std::uint16_t>(smtpdPort), oneWay);
    const TWideClient clients[] = {
        {"ours, Pipelining=0 Chunking=0 (smtp-sink)", 0, 0, 1, false},
        {"ours, Pipelining=1 (smtp-sink)", 1, 0, 1, false},
        {"ours, Pipelining=1 Chunking=1 (Postfix smtpd)", 1, 1, 1, true},
        {"ours, Pipelining=1 Connections=4 (smtp-sink)", 1, 0, 4, false},
    };
    constexpr std::size_t kPlain = 0, kPipelined = 1, kChunked = 2;
    const TShape shapes[] = {{messages, 1, 4096}, {messages, 5, 10240}, {messages, 50, 4096}};
    for (const TShape& shape : shapes) {
        const std::string body = PlainBody(shape.bodyBytes);
        const std::string bodyFile = folder.File("body.txt");
        std::ofstream(bodyFile, std::ios::binary) << body;
        TFigures ours[std::size(clients)], chunkedLoopback, source, lib;
        std::uint64_t upBytes = 0;  // what our plain session sent through the proxy
        for (int round = 0; round < runs; ++round) {
            for (std::size_t k = 0; k < std::size(clients); ++k) {
                const TWideClient& c = clients[k];
                if ((c.toSmtpd && !toSmtpd) || !wanted(c.name)) continue;
                DelayProxy& proxy = c.toSmtpd ? *toSmtpd : toSink;
                const std::uint64_t before = proxy.BytesUp();
                std::fprintf(stderr, "wide area: %d x %d, %s\n", shape.messages, shape.recipients, c.name);
                ours[k].Add(OurWideSession(shape, c, proxy.Port(), folder));
                if (k == kPlain) upBytes = proxy.BytesUp() - before;
                if (k == kChunked)
                    chunkedLoopback.Add(OurWideSession(shape, c, static_cast<std::uint16_t>(smtpdPort), folder));
            }
            if (Executable(smtpSource) && wanted("smtp-source"))
                source.Add(SmtpSourceSession(shape, smtpSource, toSink.Port()));
            if (Executable(python) && wanted("smtplib")) lib.Add(SmtplibSession(shape, python, bodyFile, toSink.Port()));
        }
        const std::string what = Fmt("%d x %d recipient%s, %d KB", shape.messages, shape.recipients,
                                     shape.recipients == 1 ? "" : "s", static_cast<int>(shape.bodyBytes / 1024));
        for (std::size_t k = 0; k < std::size(clients); ++k) {
            if ((clients[k].toSmtpd && !toSmtpd) || !wanted(clients[k].name)) continue;
            std::string aim;
            const double toSource = RatioValue(ours[k], source);
            if (k == kPlain)
                aim = Fmt("our message %s bytes with its header; %s bytes a message through the proxy",
                          std::to_string(OurMessageBytes(shape)).c_str(),
                          std::to_string(upBytes / static_cast<std::uint64_t>(std::max(1, shape.messages))).c_str());
            if (k == kPipelined && shape.recipients == 1) aim = "at least 3x smtp-source: " + AimMet(toSource >= 3);
            if (k == kPipelined && shape.recipients == 50) aim = "at least 10x smtp-source: " + AimMet(toSource >= 10);
            const std::string row = what + ", " + clients[k].name;
            PrintRow({section, row + ": messages/s", ours[k].Rate(1), source.Rate(1), Ratio(ours[k], source, true),
                      lib.Rate(1), Ratio(ours[k], lib, true), aim});
            PrintRow({section, "  time per message, 99th percentile", ours[k].P99(), source.P99(),
                      Ratio(ours[k], source, false), lib.P99(), Ratio(ours[k], lib, false), ""});
            if (k == kChunked) {
                const double wideRate = Median(TFigures::Values(ours[k].rate));
                const double nearRate = Median(TFigures::Values(chunkedLoopback.rate));
                PrintRow({section, "  the same, straight to smtpd on loopback: messages/s", chunkedLoopback.Rate(1),
                          "", "", "", "",
                          nearRate > 0 ? "wide ÷ loopback " + Num(wideRate / nearRate, 2) +
                                             "; within a factor 2: " + AimMet(wideRate * 2 >= nearRate)
                                       : ""});
            }
        }
    }
}


// ---- 7. Where speed was lost: buffers, held replies, the window, the kit ----

// The spread of a figure over the rounds: "min–max".
std::string Spread(const std::vector<std::optional<double>>& v, int decimals) {
    std::vector<double> got = TFigures::Values(v);
    if (got.size() < 2) return "";
    auto [lo, hi] = std::minmax_element(got.begin(), got.end());
    return Num(*lo, decimals) + "–" + Num(*hi, decimals);
}

// What one of our runs in this section is: the shape, the speed settings and
// whether each message is personal and carries a file.
struct TSpeedRun {
    int messages = 200, recipients = 1;
    std::size_t bodyBytes = 4096;
    std::uint8_t pipelining = 1, chunking = 1, connections = 1;
    bool personal = false;
    std::string attachment;   // a file's path, or empty
    std::vector<int> refused; // contacts (by number) the server refuses
};

struct TSpeedResult {
    bool ok = false;  // every contact reached but those refused
    TCompletions done;
    double cpuSeconds = 0, systemSeconds = 0;
};

double SystemCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

TSpeedResult OurSpeedRun(const TSpeedRun& r, std::uint16_t port, const BenchFolder& folder) {
    TShape shape{r.messages, r.recipients, r.bodyBytes};
    TSettings set = WideSettings({"", r.pipelining, r.chunking, r.connections, false}, shape, port);
    TPressRelease* release = NewReleaseRecord();
    FillRelease(release, r.bodyBytes);
    if (r.personal) {
        // A placeholder makes every message its contact's own.
        std::string text = "Dear {name},\r\n" + std::string(release->ReleaseText);
        CopyToSlot(release->ReleaseText, kReleaseTextSlot, text);
    }
    if (!r.attachment.empty()) AddAttachment(release, r.attachment);
    TMediaDirectory dir;
    const int contacts = r.messages * r.recipients;
    for (int i = 0; i < contacts; ++i) {
        TMediaContact* c = NewMediaContact();
        c->Id = 100000 + i;
        CopyToSlot(c->Name, kContactTextSlot, Fmt("Editor %d", i));
        CopyToSlot(c->EMail, kContactTextSlot, Recipient(i, 0, 1));
        c->State = rsSelected;
        dir.Add(c);
    }
    TMailingContext ctx;
    ctx.release = release;
    ctx.settings = &set;
    ctx.directory = &dir;
    ctx.projectFileName = folder.File("speed.zpr");
    ctx.kitSizeAccepted = true;
    auto t0 = Clock::now();
    StampingHost host(t0);
    ctx.host = &host;
    TNetStatus status;
    status.callback = MailingStatusHandler;
    const double cpu0 = ProcessCpuSeconds(), sys0 = SystemCpuSeconds();
    const TMailingRun run = RunMailing(ctx, &status);
    TSpeedResult result;
    result.cpuSeconds = ProcessCpuSeconds() - cpu0;
    result.systemSeconds = SystemCpuSeconds() - sys0;
    FreeReleaseRecord(release);
    const int expected = contacts - static_cast<int>(r.refused.size());
    if (run.End != reCompleted || run.SentCount != expected) {
        std::fprintf(stderr, "speed: %d of %d contacts reached (%s)\n", run.SentCount, expected, run.Why.c_str());
        return result;
    }
    result.ok = true;
    result.done = host.Completions(r.recipients);
    return result;
}

// The bytes of one message of the run, header included.
std::uint64_t OurSpeedMessageBytes(const TSpeedRun& r) {
    TShape shape{r.messages, r.recipients, r.bodyBytes};
    TSettings set = WideSettings({"", 1, 1, 1, false}, shape, 25);
    TPressRelease* release = NewReleaseRecord();
    FillRelease(release, r.bodyBytes);
    if (!r.attachment.empty()) AddAttachment(release, r.attachment);
    std::uint64_t bytes = MailMessageSize(ReleaseMail(*release, set, "contact0@bench.test", "Editor 0"));
    FreeReleaseRecord(release);
    return bytes;
}

// smtp-source with `sessions` sessions in parallel; its messages of `bytes` bytes.
TCompletions SmtpSourceSessions(const TShape& shape, int sessions, const std::string& program, std::uint16_t port) {
    std::vector<std::string> args = {program, "-c", "-d", "-s", std::to_string(sessions), "-m",
                                     std::to_string(shape.messages), "-r", std::to_string(shape.recipients),
                                     "-l", std::to_string(shape.bodyBytes), "-f", kFrom, "-t",
                                     "contact@bench.test", "-S", kSubject, "-M", "bench.test",
                                     "127.0.0.1:" + std::to_string(port)};
    int fd = -1;
    auto t0 = Clock::now();
    pid_t pid = SpawnWithPipe(args, &fd);
    if (pid < 0) return {};
    TCompletions done;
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

// nodemailer's pooled transport (bench/run installs it): acceptance times as
// the script prints them.
TCompletions NodemailerSession(const TShape& shape, const std::string& node, const std::string& bodyFile,
                               std::uint16_t port) {
    std::vector<std::string> args = {node, ZARVO_BENCH_DIR "/nodemailer_client.js", "127.0.0.1",
                                     std::to_string(port), std::to_string(shape.messages),
                                     std::to_string(shape.recipients), bodyFile};
    return ScriptCompletions(args, shape.messages);
}

// 600 personal messages with a 2 MB file over 4 connections to smtp-sink on
// loopback, against smtp-source sending messages of the same size in 4
// sessions; and the processor time a message costs beyond its own text (the
// same run without the file).
void BenchKitOnLoopback(const BenchFolder& folder, const char* section) {
    const int sinkPort = std::atoi(EnvOr("ZARVO_BENCH_SINK_PORT", "0").c_str());
    const std::string smtpSource = EnvOr("ZARVO_SMTP_SOURCE", "/usr/sbin/smtp-source");
    if (sinkPort <= 0) {
        std::fputs("speed: no smtp-sink (bench/run starts it)\n", stderr);
        return;
    }
    const int runs = Runs(3);
    const std::string pdf = folder.File("kit.pdf");
    {
        std::string bytes = "%PDF-1.7\n";
        std::uint32_t x = 2463534242u;
        while (bytes.size() < (2u << 20)) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes += static_cast<char>(x);
        }
        std::ofstream(pdf, std::ios::binary) << bytes;
    }
    TSpeedRun kit;
    kit.messages = std::atoi(EnvOr("ZARVO_BENCH_KIT_MESSAGES", "600").c_str());
    kit.connections = 4;
    kit.personal = true;
    kit.attachment = pdf;
    TSpeedRun text = kit;
    text.attachment.clear();
    const std::uint64_t size = OurSpeedMessageBytes(kit);
    TFigures ours, source;
    std::vector<std::optional<double>> oursMb, sourceMb, cpuMs, sysMs;
    for (int round = 0; round < runs; ++round) {
        std::fprintf(stderr, "speed: kit on loopback, round %d\n", round + 1);
        const TSpeedResult withKit = OurSpeedRun(kit, static_cast<std::uint16_t>(sinkPort), folder);
        const TSpeedResult plain = OurSpeedRun(text, static_cast<std::uint16_t>(sinkPort), folder);
        ours.Add(withKit.done);
        if (!withKit.done.empty() && !plain.done.empty()) {
            cpuMs.push_back((withKit.cpuSeconds - plain.cpuSeconds) * 1000 / kit.messages);
            sysMs.push_back((withKit.systemSeconds - plain.systemSeconds) * 1000 / kit.messages);
        } else {
            cpuMs.emplace_back();
            sysMs.emplace_back();
        }
        const TCompletions peer = SmtpSourceSessions({kit.messages, 1, static_cast<std::size_t>(size)}, 4, smtpSource,
                                                     static_cast<std::uint16_t>(sinkPort));
        source.Add(peer);
        auto mb = [&](const TCompletions& d) -> std::optional<double> {
            if (d.empty()) return std::nullopt;
            return static_cast<double>(size) * static_cast<double>(d.size()) / d.back() / 1e6;
        };
        oursMb.push_back(mb(withKit.done));
        sourceMb.push_back(mb(peer));
    }
    const std::string what = Fmt("%d personal messages with a 2 MB file (%s bytes each), 4 connections", kit.messages,
                                 std::to_string(size).c_str());
    TFigures a, b;
    a.rate = oursMb;
    b.rate = sourceMb;
    const double mbRatio = RatioValue(a, b);
    PrintRow({section, what + ": MB/s", a.Show(oursMb, 1, " MB/s"), b.Show(sourceMb, 1, " MB/s"),
              Ratio(a, b, true), "", "",
              "at least 0.8 of smtp-source: " + AimMet(mbRatio >= 0.8) + "; spread ours " + Spread(oursMb, 1) +
                  ", smtp-source " + Spread(sourceMb, 1)});
    PrintRow({section, "  the same: messages/s", ours.Rate(1), source.Rate(1), Ratio(ours, source, true), "", "",
              "spread ours " + Spread(ours.rate, 1) + ", smtp-source " + Spread(source.rate, 1)});
    TFigures cpu;
    cpu.rate = cpuMs;
    const double cpuMedian = Median(TFigures::Values(cpuMs));
    PrintRow({section, "  processor time a message beyond its own text", cpu.Show(cpuMs, 3, " ms"), "", "", "", "",
              "under 1 ms: " + AimMet(!TFigures::Values(cpuMs).empty() && cpuMedian < 1) + "; spread " +
                  Spread(cpuMs, 3) + " (the run with the file less the run without); of it in the kernel " +
                  Num(Median(TFigures::Values(sysMs)), 3) + " ms"});
}

// The rows across 30 ms: to Postfix chunked, with and without the immediate
// acknowledgements; to the ideal server; and what a refused contact costs.
void BenchAcrossTheLink(const BenchFolder& folder, const char* section) {
    const int smtpdPort = std::atoi(EnvOr("ZARVO_BENCH_SMTPD_PORT", "0").c_str());
    const double delayMs = std::atof(EnvOr("ZARVO_BENCH_DELAY_MS", "15").c_str());
    const int messages = std::atoi(EnvOr("ZARVO_BENCH_WIDE_MESSAGES", "200").c_str());
    // The peers wait a round trip for every command: fewer messages give their steady rate.
    const int peerMessages = std::atoi(EnvOr("ZARVO_BENCH_PEER_MESSAGES", "40").c_str());
    const int runs = Runs(3);
    const std::string smtpSource = EnvOr("ZARVO_SMTP_SOURCE", "/usr/sbin/smtp-source");
    const std::string python = EnvOr("ZARVO_PYTHON", "/usr/bin/python3");
    const std::string node = EnvOr("ZARVO_NODE", "/usr/bin/node");
    const bool haveNode = Executable(node) && std::getenv("NODE_PATH");
    const auto oneWay = std::chrono::nanoseconds(static_cast<std::int64_t>(delayMs * 1e6));
    IdealServer ideal;
    DelayProxy toIdeal(ideal.Port(), oneWay);
    std::optional<DelayProxy> toSmtpd;
    if (smtpdPort > 0) toSmtpd.emplace(static_cast<std::uint16_t>(smtpdPort), oneWay);

    struct TCase {
        const char* name;
        TSpeedRun run;
        bool toSmtpd;
        bool quickAck;
        double aim;  // messages/s, 0 none
    };
    TSpeedRun one;
    one.messages = messages;
    TSpeedRun five = one;
    five.recipients = 5;
    five.bodyBytes = 10240;
    const TCase cases[] = {
        {"1 recipient, 4 KB, to Postfix smtpd chunked, 1 connection", one, true, true, 300},
        {"  the same without the immediate acknowledgements (TCP_QUICKACK off)", one, true, false, 0},
        {"5 recipients, 10 KB (11 KB a message), to the ideal server chunked", five, false, true, 300},
        {"1 recipient, 4 KB, to the ideal server chunked", one, false, true, 600},
    };
    for (const TCase& c : cases) {
        if (c.toSmtpd && !toSmtpd) continue;
        DelayProxy& proxy = c.toSmtpd ? *toSmtpd : toIdeal;
        const TShape peerShape{peerMessages, c.run.recipients, c.run.bodyBytes};
        const std::string bodyFile = folder.File("body.txt");
        std::ofstream(bodyFile, std::ios::binary) << PlainBody(c.run.bodyBytes);
        TFigures ours, source, lib, mailer;
        const bool peers = c.quickAck;
        for (int round = 0; round < runs; ++round) {
            std::fprintf(stderr, "speed: %s, round %d\n", c.name, round + 1);
            NetSetQuickAck(c.quickAck);
            ours.Add(OurSpeedRun(c.run, proxy.Port(), folder).done);
            NetSetQuickAck(true);
            if (!peers) continue;
            if (Executable(smtpSource)) source.Add(SmtpSourceSession(peerShape, smtpSource, proxy.Port()));
            if (Executable(python)) lib.Add(SmtplibSession(peerShape, python, bodyFile, proxy.Port()));
            if (haveNode) mailer.Add(NodemailerSession(peerShape, node, bodyFile, proxy.Port()));
        }
        const double rate = Median(TFigures::Values(ours.rate));
        std::string aim = "spread " + Spread(ours.rate, 1);
        if (c.aim > 0) aim = Fmt("at least %d msg/s: %s; ", static_cast<int>(c.aim), AimMet(rate >= c.aim).c_str()) + aim;
        PrintRow({section, std::string(c.name) + ": messages/s", ours.Rate(1), source.Rate(1),
                  Ratio(ours, source, true), lib.Rate(1), Ratio(ours, lib, true), aim});
        if (peers && haveNode)
            PrintRow({section, "  nodemailer, pooled transport, 1 connection: messages/s", mailer.Rate(1), "", "", "",
                      "", "ours ÷ nodemailer " + Ratio(ours, mailer, true) + "; spread " + Spread(mailer.rate, 1)});
    }

    // A 4 MB message to each of 10 contacts, one of whom the server refuses:
    // the bytes that reach the server against those of the 9 messages delivered.
    const std::string big = folder.File("big.pdf");
    {
        std::string bytes = "%PDF-1.7\n";
        while (bytes.size() < (4u << 20)) bytes += static_cast<char>(bytes.size() * 2654435761u >> 24);
        std::ofstream(big, std::ios::binary) << bytes;
    }
    TSpeedRun refused;
    refused.messages = 10;
    refused.attachment = big;
    refused.refused = {3};
    const std::uint64_t size = OurSpeedMessageBytes(refused);
    std::vector<std::optional<double>> over;
    for (int round = 0; round < runs; ++round) {
        IdealServer refusing({Recipient(3, 0, 1)});
        DelayProxy proxy(refusing.Port(), oneWay);
        const TSpeedResult r = OurSpeedRun(refused, proxy.Port(), folder);
        if (r.ok) over.push_back(static_cast<double>(refusing.BytesReceived()) / (9.0 * size));
        else over.emplace_back();
    }
    TFigures f;
    f.rate = over;
    const double ratio = Median(TFigures::Values(over));
    PrintRow({section,
              Fmt("10 messages of %s bytes (a 4 MB file), 1 contact refused: bytes sent ÷ 9 messages",
                  std::to_string(size).c_str()),
              f.Show(over, 3, ""), "", "", "", "",
              "at most 1.10: " + AimMet(!TFigures::Values(over).empty() && ratio <= 1.10) + "; spread " +
                  Spread(over, 3)});
}

// ZARVO_BENCH_SPEED_PART=kit or link runs only that section.
void BenchSpeed(const BenchFolder& folder) {
    const std::string only = EnvOr("ZARVO_BENCH_SPEED_PART", "");
    if (only.empty() || only == "kit") BenchKitOnLoopback(folder, "7. Speed: a 2 MB file on loopback (smtp-sink)");
    if (only.empty() || only == "link") BenchAcrossTheLink(folder, "8. Speed: across 15 ms each way");
}
}  // namespace

int main(int argc, char** argv) {
    InstallAllocationGuard();
    BenchFolder folder;
    if (!folder.Ok()) {
        std::fputs("cannot make a temporary folder\n", stderr);
        return 1;
    }
    const std::string part = argc > 1 ? argv[1] : "";
    // A diagnostic: every row without the immediate acknowledgements.
    if (std::getenv("ZARVO_BENCH_NO_QUICKACK")) NetSetQuickAck(false);
    if (part.empty() || part == "loopback") {
        BenchThroughput(folder);
        BenchSilentServer(folder);
    }
    if (part.empty() || part == "wide") BenchWideArea(folder);
    if (part.empty() || part == "speed") BenchSpeed(folder);
    return 0;
}
