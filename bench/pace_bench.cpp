// Pacing accuracy: the messages a minute a run was asked for against those it
// kept, measured on the steady clock over a run to a server that answers at
// once, for one connection and four sharing the pace.
#include <cstdio>

#include "BenchSupport.h"
#include "IdealServer.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "net/SmtpClient.h"

using namespace zarvo;
using namespace zarvo::bench;

int main() {
    BenchFolder folder;
    for (std::uint32_t perMinute : {30u, 120u, 600u, 3000u, 12000u}) {
        for (int connections : {1, 4}) {
            IdealServer server;
            SmtpPort = server.Port();
            TSettings settings{};
            SetDefaultSettings(&settings);
            CopyToSlot(settings.SmtpServer, sizeof settings.SmtpServer, "127.0.0.1");
            settings.LimitMessagesPerMinute = perMinute;
            settings.Connections = static_cast<std::uint8_t>(connections);
            TPressRelease* release = NewReleaseRecord();
            CopyToSlot(release->ContactEmail, kTextSlot, "ann@bench.test");
            CopyToSlot(release->Subject, kTextSlot, "Paced");
            // About 10 seconds of sending at the pace asked for.
            const int messages = static_cast<int>(perMinute / 6) + 1;
            TMediaDirectory dir;
            for (int i = 0; i < messages; ++i) {
                TMediaContact* c = NewMediaContact();
                CopyToSlot(c->EMail, kContactTextSlot, Fmt("c%d@bench.test", i));
                c->State = rsSelected;
                dir.Add(c);
            }
            QuietHost host;
            TMailingContext ctx;
            ctx.release = release;
            ctx.settings = &settings;
            ctx.directory = &dir;
            ctx.projectFileName = folder.File("paced.zpr");
            ctx.host = &host;
            TNetStatus status;
            const auto start = Clock::now();
            const TMailingRun run = RunMailing(ctx, &status);
            const double seconds = SecondsSince(start);
            // The first message goes at once: the run's time holds messages - 1 intervals.
            const double measured = (messages - 1) * 60.0 / seconds;
            PrintRow({"9. Pacing accuracy (ideal server, groups of 1)",
                      Fmt("%u a minute asked, %d connection(s), %d messages: measured a minute", perMinute, connections,
                          messages),
                      Num(measured, 1), "", "", "", "",
                      Fmt("%s%% of the pace; %d reached", Num(100.0 * measured / perMinute, 1), run.SentCount)});
            FreeReleaseRecord(release);
        }
    }
    return 0;
}
