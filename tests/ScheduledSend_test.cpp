// Sending at a chosen time: the commands given to systemd (through recording
// stand-ins first on PATH), the words the scheduled run gets whatever the
// project's path holds, cancelling, and a machine without a user manager.
#include "mailing/ScheduledSend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailing/CommandLine.h"
#include "support/StandInSystemd.h"

using namespace zarvo;
using Words = std::vector<std::string>;

namespace {

TScheduleRequest Request(const std::string& project) {
    TScheduleRequest r;
    r.program = "/opt/zarvo/bin/zarvo-press-release";
    r.project = project;
    r.at = 1798182000;  // 2026-12-25 07:00 UTC
    return r;
}

}  // namespace

TEST(ScheduledSend, CalendarTimesAndUnitNames) {
    const std::pair<std::int64_t, const char*> times[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {1798182000, "2026-12-25 07:00:00 UTC"},
        {4102444799, "2099-12-31 23:59:59 UTC"},
    };
    for (const auto& [at, text] : times) EXPECT_EQ(ScheduleCalendar(at), text) << at;

    const std::string unit = ScheduleUnitName(1798182000, 0xBADCAFE);
    EXPECT_EQ(unit, "zarvo-release-1798182000-0badcafe");
    EXPECT_NE(ScheduleUnitName(1798182000, 1), ScheduleUnitName(1798182000, 2));
    const std::pair<std::string, bool> names[] = {
        {unit, true},
        {"zarvo-release-", false},
        {"other-1798182000-0badcafe", false},
        {"zarvo-release-1798182000-0badcafe; rm -rf ~", false},
        {"zarvo-release-../x", false},
        {"--user", false},
        {"zarvo-release-" + std::string(60, '1'), false},
    };
    for (const auto& [name, ours] : names) EXPECT_EQ(IsScheduleUnitName(name), ours) << name;
}

// Every path reaches the run as it is: systemd-run gets a list of words (no
// shell), the command after "--", and every "$" shielded from the manager's
// variables.
TEST(ScheduledSend, TheCommandCarriesAnyPathUnchanged) {
    const std::string paths[] = {
        "/home/ann/Press Kit/spring release.zpr",
        "/home/ann/\"quoted\" and 'single'.zpr",
        "/home/ann/100% new/%n %i %h.zpr",
        "/home/ann/$HOME/${USER}/$$/cost $5.zpr",
        "/-leading dash.zpr",
        "/home/ann/line\nbreak\ttab;|&*?.zpr",
        "/home/ann/Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 Pressemappe.zpr",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        test::StandInSystemd systemd;
        TScheduleRequest request = Request(path);
        request.acceptSize = true;
        request.environment = {{"XDG_CONFIG_HOME", "/home/ann/$cfg 50%"}};
        std::string unit, why;
        ASSERT_EQ(ScheduleSend(request, &unit, &why), TScheduleResult::kScheduled) << why;
        EXPECT_TRUE(IsScheduleUnitName(unit)) << unit;
        const auto runs = systemd.CallsOf("systemd-run");
        ASSERT_EQ(runs.size(), 1u);
        const Words expected{"systemd-run",
                             "--user",
                             "--unit=" + unit,
                             "--on-calendar=2026-12-25 07:00:00 UTC",
                             "--timer-property=AccuracySec=1s",
                             "--description=Zarvo Press Release: scheduled send",
                             "--setenv=XDG_CONFIG_HOME=/home/ann/$cfg 50%",
                             "--"};
        const Words& argv = runs[0];
        ASSERT_GT(argv.size(), expected.size());
        EXPECT_EQ(Words(argv.begin(), argv.begin() + expected.size()), expected);
        const Words command = test::AsTheManagerRunsIt(argv);
        EXPECT_EQ(command, (Words{request.program, "--send", path, "--accept-size", "--scheduled"}));
        // The run reads them as the project and the answer to the size question.
        TSendOptions options;
        std::string error;
        ASSERT_TRUE(ParseSendOptions(Words(command.begin() + 1, command.end()), &options, &error)) << error;
        EXPECT_EQ(options.project, path);
        EXPECT_TRUE(options.acceptSize);
        EXPECT_TRUE(options.scheduled);
    }
}

TEST(ScheduledSend, PendingUntilCancelledOrElapsed) {
    test::StandInSystemd systemd;
    std::string unit, other, why;
    ASSERT_EQ(ScheduleSend(Request("/p/a.zpr"), &unit, &why), TScheduleResult::kScheduled) << why;
    ASSERT_EQ(ScheduleSend(Request("/p/a.zpr"), &other, &why), TScheduleResult::kScheduled) << why;
    EXPECT_NE(unit, other);  // one unit per schedule, even of the same project and time
    EXPECT_TRUE(ScheduleTimerPending(unit));
    EXPECT_EQ(systemd.CallsOf("systemctl").back(), (Words{"systemctl", "--user", "show", "--property=SubState", "--value", "--", unit + ".timer"}));

    EXPECT_TRUE(CancelScheduledSend(unit, &why)) << why;
    const auto calls = systemd.Calls();
    EXPECT_EQ(calls.back(), (Words{"systemctl", "--user", "stop", "--", unit + ".timer"}));
    EXPECT_FALSE(ScheduleTimerPending(unit));
    EXPECT_TRUE(ScheduleTimerPending(other));
    // A timer that has gone counts as cancelled.
    systemd.ElapseTimers();
    EXPECT_FALSE(ScheduleTimerPending(other));
    EXPECT_TRUE(CancelScheduledSend(other, &why)) << why;

    // A name that is not one of ours (a damaged or foreign project) never
    // reaches systemctl.
    const std::size_t before = systemd.Calls().size();
    EXPECT_FALSE(ScheduleTimerPending("--all"));
    EXPECT_TRUE(CancelScheduledSend("default.target", &why));
    EXPECT_EQ(systemd.Calls().size(), before);
}

TEST(ScheduledSend, WithoutAUserManagerNothingIsScheduled) {
    {
        test::StandInSystemd systemd;
        systemd.WithoutUserManager();
        std::string unit, why;
        EXPECT_EQ(ScheduleSend(Request("/p/a.zpr"), &unit, &why), TScheduleResult::kNoUserManager);
        EXPECT_EQ(unit, "");
        EXPECT_EQ(why, "Failed to connect to bus: No medium found");
        EXPECT_TRUE(systemd.CallsOf("systemd-run").empty());
    }
    {
        // No systemd at all on PATH.
        test::TempDir empty;
        test::ScopedEnv path("PATH", empty.Path());
        std::string unit, why;
        EXPECT_EQ(ScheduleSend(Request("/p/a.zpr"), &unit, &why), TScheduleResult::kNoUserManager);
        EXPECT_EQ(why, "systemctl --user: No such file or directory");
    }
    for (const auto& [program, project] : {std::pair<std::string, std::string>{"zarvo-press-release", "/p/a.zpr"},
                                           {"/opt/zarvo/bin/zarvo-press-release", "-a.zpr"},
                                           {"", "/p/a.zpr"}}) {
        // Relative paths would mean something else to the manager: refused before it is asked.
        test::StandInSystemd systemd;
        TScheduleRequest request = Request(project);
        request.program = program;
        std::string unit, why;
        EXPECT_EQ(ScheduleSend(request, &unit, &why), TScheduleResult::kRefused) << program << " " << project;
        EXPECT_TRUE(systemd.Calls().empty());
    }
    {
        test::StandInSystemd systemd;
        systemd.Refuse("Failed to parse calendar expression\n");
        std::string unit, why;
        EXPECT_EQ(ScheduleSend(Request("/p/a.zpr"), &unit, &why), TScheduleResult::kRefused);
        EXPECT_EQ(why, "Failed to parse calendar expression");
        EXPECT_EQ(unit, "");
    }
}
