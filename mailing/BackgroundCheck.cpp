// The returns check on a thread of its own.
#include "mailing/BackgroundCheck.h"

#include "media/ContactImport.h"

namespace zarvo {

TBackgroundCheck::TBackgroundCheck(const TImapAccount& account, const TReturnsInput& in, std::function<void()> whenEnded)
    : account_(account), marks_(*in.marks), state_(*in.state), in_(in), whenEnded_(std::move(whenEnded)) {
    // The thread starts only after in_ has been pointed away from the caller's objects to the
    // copies, so the check never touches what the window goes on changing.
    CopyDirectory(*in.directory, &directory_);
    in_.directory = &directory_;
    in_.marks = &marks_;
    in_.state = &state_;
    thread_ = std::thread([this] {
        result_ = CheckReturns(account_, in_, nullptr, &stop_);
        // Set after result_ and before the callback: whoever whenEnded_ wakes finds Ended() true
        // and the result complete.
        ended_ = true;
        if (whenEnded_) whenEnded_();
    });
}

TBackgroundCheck::~TBackgroundCheck() {
    // Stop comes first so that the join need not sit out the check's waits; destroying a thread
    // still joinable would end the program.
    Stop();
    Wait();
}

void TBackgroundCheck::Stop() {
    stop_ = true;
}

void TBackgroundCheck::Wait() {
    if (thread_.joinable()) thread_.join();
}

std::vector<TReturnFinding> AdoptBackgroundCheck(const TBackgroundCheck& check, TMediaDirectory* dir,
                                                 TContactMarks* marks) {
    std::vector<TReturnFinding> adopted;
    const TMediaDirectory& copy = check.Directory();
    for (TReturnFinding f : check.Result().findings) {
        if (f.contact < 0 || f.contact >= copy.Count()) continue;
        const TMediaContact& was = *copy.Items(f.contact);
        // Indices may have shifted since the copy: with contact 2 deleted meanwhile, the copy's 5
        // is found by its Id at 4.
        std::int32_t live = -1;
        for (std::int32_t i = 0; i < dir->Count() && live < 0; ++i)
            if (dir->Items(i)->Id == was.Id) live = i;
        if (live < 0) continue;
        if (f.kind == fkBounced) dir->Items(live)->State = rsRefused;
        // The mark is looked up by the address as copied, and a finding without one is still
        // adopted.
        if (f.kind == fkUnsubscribed)
            if (const TMarkedAddress* m = check.Marks().Find(SlotText(was.EMail)))
                marks->Set(m->address, m->mark, m->time, m->note);
        f.contact = live;
        adopted.push_back(std::move(f));
    }
    return adopted;
}

}  // namespace zarvo
