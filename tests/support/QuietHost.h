// A mailing run's host that shows nothing: every box is answered OK (a
// yes-or-no question as the test sets) and its text kept, so tests and benchmarks can run the mailing run without windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Shell.h"
#include "mailing/MailingRun.h"

namespace zarvo::test {

class QuietHost final : public TMailingHost {
public:
    void SetProgressCaption(std::string_view) override {}
    void SetProgressStatus(std::string_view) override {}
    void SetProgressContact(std::string_view) override {}
    void SetProgressCount(std::string_view) override {}
    void SetProgressBar(std::int32_t, std::int32_t) override {}
    int MessageBox(int style, std::string_view, std::string_view text) override {
        boxes.emplace_back(text);
        styles.push_back(style);
        return style == kMbQuestionYesNo ? questionAnswer : kIdOk;
    }
    void ProcessMessages() override {}

    std::vector<std::string> boxes;
    std::vector<int> styles;        // each box's style, in order
    int questionAnswer = kIdOk;     // what a yes-or-no question is answered
};

}  // namespace zarvo::test
