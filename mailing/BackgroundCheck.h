// The returns check on a thread of its own, for the check the window makes by
// itself when it opens a project at start: it works on copies of the
// directory, the marks and the state, so that the window and the user go on
// with theirs meanwhile, and its result is taken over on the window's thread
// once it has ended.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "mailing/ReturnsCheck.h"

namespace zarvo {

class TBackgroundCheck {
public:
    // Starts the check at once over copies of in's directory, marks and
    // state. whenEnded runs on the check's thread as its last act (the window
    // posts itself an event there).
    TBackgroundCheck(const TImapAccount& account, const TReturnsInput& in, std::function<void()> whenEnded);
    ~TBackgroundCheck();  // stops the check and waits for it
    TBackgroundCheck(const TBackgroundCheck&) = delete;
    TBackgroundCheck& operator=(const TBackgroundCheck&) = delete;

    // Ends the check's waits at once; what it had handled stays handled.
    void Stop();
    bool StopAsked() const { return stop_; }
    // Waits until the check has ended.
    void Wait();
    // The check has ended by itself or at a Stop.
    bool Ended() const { return ended_; }

    // After Wait: the result on the copies.
    const TReturnsCheck& Result() const { return result_; }
    const TReturnsState& State() const { return state_; }
    const TMediaDirectory& Directory() const { return directory_; }
    const TContactMarks& Marks() const { return marks_; }
    std::int64_t Now() const { return in_.now; }

private:
    TImapAccount account_;
    TMediaDirectory directory_;
    TContactMarks marks_;
    TReturnsState state_;
    TReturnsInput in_;  // over the copies
    TReturnsCheck result_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::function<void()> whenEnded_;
    std::thread thread_;
};

// Takes an ended check's findings into the directory and marks the window
// holds now: each finding goes to the contact of the same Id (one deleted
// meanwhile drops out), a bounce refuses it, an unsubscribe request's mark is
// set. The findings with the live directory's indices.
std::vector<TReturnFinding> AdoptBackgroundCheck(const TBackgroundCheck& check, TMediaDirectory* dir,
                                                 TContactMarks* marks);

}  // namespace zarvo
