// The run's books and the relay: the counts shown, and the hand-over of what
// the sessions on threads of their own sent to the window thread.
#include "mailing/RunLedger.h"

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/Forecast.h"

namespace zarvo::run {

void ShowCounts(TMailingHost& host, const TMailingRun& run, const TPaceBucket* pace, std::int32_t groupSize) {
    std::string count = Fmt(Txt(txProgressCount), run.Processed, run.Total);
    // At the pace kept now (halved after a throttling reply) for what is still to go.
    if (pace) {
        const std::int32_t left = run.Total - run.Processed - run.UnconfirmedCount;
        if (const std::string time = TimeLeftText(left, groupSize, pace->PerMinute()); !time.empty())
            count = Fmt(Txt(txProgressCountLeft), count, time);
    }
    host.SetProgressCount(count);
    host.SetProgressBar(run.Processed, run.Total);
}

void ShowCounts(TMailingHost& host, const TRunLedger& ledger) {
    ShowCounts(host, ledger.Run(), ledger.pace, ledger.groupSize);
}

bool TRelayHost::Pass(TMailingHost& host, TRunLedger& ledger, std::chrono::milliseconds wait) {
    std::optional<std::string> status, contact;
    std::optional<const TNetSession*> session;
    std::vector<std::variant<TVerdict, std::string>> events;
    std::optional<TBox> box;
    bool counts, more;
    {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, wait, [&] { return news_ || running_ == 0; });
        status.swap(status_);
        contact.swap(contact_);
        session.swap(session_);
        events.swap(events_);
        if (box_ && box_->answer == -1) box = box_;
        counts = counts_;
        counts_ = news_ = false;
        more = running_ > 0;
    }
    bool verdicts = false;
    for (const auto& e : events) {
        if (const TVerdict* v = std::get_if<TVerdict>(&e)) {
            ledger.Apply(*v);
            verdicts = true;
        } else {
            host.WaitBegins(std::get<std::string>(e));
        }
    }
    if (session) host.SetProgressSession(*session);
    if (status) host.SetProgressStatus(*status);
    if (contact) host.SetProgressContact(*contact);
    if (counts || verdicts) ShowCounts(host, ledger);
    if (box) {
        int answer = host.MessageBox(box->style, box->caption, box->text);
        std::lock_guard<std::mutex> lock(lock_);
        box_->answer = answer;
        answered_.notify_all();
    }
    return more;
}

}  // namespace zarvo::run
