// What a message in the sender's mailbox says about a release that went out:
// a delivery report (standard or in the large providers' own forms), an
// auto-reply, an unsubscribe request or a real reply. Messages are read with
// GMime; this unit only reads, it never decides what changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

enum TReturnKind : std::uint8_t {
    rkOther = 0,        // none of the below: left alone
    rkBounce,           // a delivery report (see recipients for each one's outcome)
    rkAutoReply,        // an automatic answer (out of office, has left, ...)
    rkUnsubscribe,      // a request to stop the releases
    rkReply,            // a message from a person
};

// One recipient of a delivery report.
struct TBouncedRecipient {
    std::string address;     // the final (or original) recipient, as the report names it
    std::string status;      // "5.1.1"; empty when the report gives none
    std::string diagnostic;  // the remote server's words, or the report's
    bool permanent = false;  // 5.x.x, or failed without a code
};

struct TReturnedMail {
    TReturnKind kind = rkOther;
    std::string from;        // the sender's address (lower case)
    std::string subject;
    std::string messageId;   // of this message
    // What points back at what was sent: the Message-IDs of In-Reply-To,
    // References and of the headers a report returns.
    std::vector<std::string> originalIds;
    std::vector<std::string> originalTo;  // the To of the returned headers (lower case)
    std::vector<TBouncedRecipient> recipients;
    std::string text;         // the text of an auto-reply or a reply, cut to a few hundred characters
    std::string newAddress;   // an auto-reply that names an address to write to instead
    bool hasLeft = false;     // an auto-reply that says the person has left
    std::string oneClickAddress;  // a one-click request's address, its token checked
};

// The addresses that tell the program's own messages from the rest.
struct TReturnContext {
    std::string sender;       // the project's sender address
    std::string unsubscribe;  // the List-Unsubscribe mailbox (the sender's when empty)
    std::string oneClickUrl, oneClickKey;  // the settings' one-click template and its key
};

TReturnedMail ReadReturnedMail(std::string_view message, const TReturnContext& context);

// An address for comparing: trimmed, without angle brackets, in lower case.
std::string ComparableAddress(std::string_view address);

}  // namespace zarvo
