// The one send use case: the context it gives the runner, and when it asks
// for the marks to be saved.
#include "mailing/SendMailing.h"

#include <gtest/gtest.h>

using namespace zarvo;

TEST(SendMailing, SavesTheMarksExactlyWhenTheRunChangedAny) {
    // `saved` is what the save callback returns, `save` whether it must be called at all. Rows
    // that expect no call keep `saved` false, because marksSaved is compared with it even then.
    struct Case { const char* what; bool testMode; std::int32_t sent, refused, deferred; bool saved, save; } cases[] = {
        {"one reached", false, 1, 0, 0, true, true},
        {"one refused", false, 0, 1, 0, true, true},
        {"only deferred", false, 0, 0, 2, false, false},
        {"Test Mode", true, 3, 1, 0, false, false},
        {"the save failed", false, 2, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSettings settings;
        TMediaDirectory dir;
        TSendRequest request;
        request.settings = &settings;
        request.directory = &dir;
        request.projectFileName = "/tmp/x.zpr";
        request.kitSizeAccepted = true;
        // A count, not a flag, so that a second save in one run fails the test too.
        int asked = 0;
        const TSendResult result = SendMailing(
            request,
            [&](const TMailingContext& ctx) {
                // Compared by address: the runner must get the caller's own settings and
                // directory, not copies.
                EXPECT_EQ(ctx.settings, &settings);
                EXPECT_EQ(ctx.directory, &dir);
                EXPECT_EQ(ctx.projectFileName, "/tmp/x.zpr");
                EXPECT_TRUE(ctx.kitSizeAccepted);
                EXPECT_EQ(ctx.host, nullptr);
                // No mail goes out and the directory stays empty, so only this returned run can
                // tell SendMailing whether marks changed.
                TMailingRun run;
                run.TestMode = c.testMode;
                run.SentCount = c.sent;
                run.RefusedCount = c.refused;
                run.DeferredCount = c.deferred;
                return run;
            },
            [&] {
                ++asked;
                return c.saved;
            });
        EXPECT_EQ(asked, c.save ? 1 : 0);
        // Test Mode with 3 sent and 1 refused still expects false here; a failed save expects
        // true, with marksSaved false.
        EXPECT_EQ(result.marksChanged, c.save);
        EXPECT_EQ(result.marksSaved, c.saved);
        EXPECT_EQ(result.run.SentCount, c.sent);
    }
}
