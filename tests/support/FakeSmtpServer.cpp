// The scripted SMTP server of the tests.
#include "FakeSmtpServer.h"

#include "LoopbackServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zarvo::test {

namespace {

// Plays the server side of an SMTP dialogue from a script and records what the client sends. Serve
// runs for one connection: it performs the greeting, then gathers bytes in a buffer and cuts from
// it command lines, message texts or BDAT chunks. Each finished piece gets an Action, which
// Perform sends. The test's thread sets the script and reads the records while serving goes on, so
// both sides share the fields under mutex_, and Serve works on copies while it sends. ClientWaited
// counts the client's waits, which pace split replies, paced replies and holds.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

// Both the handler and the greeting are in place before serving starts, because Serve calls them
// without a check and an empty std::function would throw.
FakeSmtpServer::FakeSmtpServer(bool concurrent)
    : LoopbackServer("fake SMTP server"), handler_(StandardReply) {
    SetGreeting({"220 fake.test ready\r\n"});
    StartServing(concurrent);
}

FakeSmtpServer::~FakeSmtpServer() {
    // Serving has to end here, while Serve and the fields it uses still exist; when the base's
    // destructor runs they are already gone.
    StopServing();
}

void FakeSmtpServer::SetGreeting(Action greeting) {
    // No lock here: SetGreetings takes mutex_ itself, and a std::mutex must not be locked twice by
    // one thread.
    SetGreetings([greeting](int) { return greeting; });
}

void FakeSmtpServer::SetGreetings(std::function<Action(int connection)> greetings) {
    std::lock_guard<std::mutex> lock(mutex_);
    greetings_ = std::move(greetings);
}

// Serve copies the handler afresh for each line, so a change also reaches open connections from
// their next command on.
void FakeSmtpServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void FakeSmtpServer::Announce(std::vector<std::string> extensions) {
    std::lock_guard<std::mutex> lock(mutex_);
    announced_ = std::move(extensions);
}

void FakeSmtpServer::SetPaced(bool paced) {
    std::lock_guard<std::mutex> lock(mutex_);
    paced_ = paced;
}

void FakeSmtpServer::HoldAt(std::string verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdVerb_ = std::move(verb);
}

std::string FakeSmtpServer::HeldReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldReceived_;
}

// Counts quiet rounds: each takes a fresh count of the client's waits, lets one more wait begin
// and then looks for new bytes. Any arrival starts the count again, so two quiet rounds followed
// by 40 bytes need three more quiet ones. The bytes read go into pending, where Serve finds them
// after the hold. False means that the client closed or the server is stopping.
bool FakeSmtpServer::AwaitStall(int conn, std::string& pending) {
    for (int quiet = 0; quiet < 3;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = clientWaits_;
        }
        if (!AwaitClientWait(seen)) return false;
        // The client wrote whatever it wrote before this wait: on loopback it is here now.
        char chunk[65536];
        // Must not block: an empty socket is the very sign of quiet that is looked for.
        ssize_t n = recv(conn, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) {
            Record(chunk, static_cast<std::size_t>(n));
            pending.append(chunk, static_cast<std::size_t>(n));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    heldReceived_ = received_;
    // Clearing the verb makes the hold happen once; later commands of that verb are answered
    // normally.
    holdVerb_.clear();
    return true;
}

FakeSmtpServer::Action FakeSmtpServer::StandardReply(const std::string& line) {
    const std::string verb = CommandVerb(line);
    if (verb == "DATA") return {"354 send the message\r\n"};
    // The values follow the order of Action's fields: reply, oneByteAtATime, silent, drop. Only
    // drop is set, so the connection ends after the 221.
    if (verb == "QUIT") return {"221 bye\r\n", false, false, true};
    if (verb == "HELO" || verb == "EHLO" || verb == "RSET" || verb == "MAIL" || verb == "RCPT" ||
        verb == "NOOP" || verb == "." || verb == "BDAT")
        return {"250 ok\r\n"};
    return {"500 unknown command\r\n"};
}

std::string FakeSmtpServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> FakeSmtpServer::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeSmtpServer::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<int> FakeSmtpServer::MessageConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messageConnections_;
}

bool FakeSmtpServer::WaitForReceived(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so text that is already there returns at
    // once. The search covers the whole record each time and so finds text split between two
    // reads, such as "QU" and then "IT".
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.find(text) != std::string::npos; });
}

void FakeSmtpServer::Record(const char* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(bytes, n);
    changed_.notify_all();
}

void FakeSmtpServer::ClientWaited() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clientWaits_;
    changed_.notify_all();
}

// The count must pass seen: with seen at 4 it returns once the count is 5. The wait is cut into 20
// ms pieces so that a stop is noticed even when the client never waits again.
bool FakeSmtpServer::AwaitClientWait(unsigned long seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (clientWaits_ <= seen) {
        if (Stopping()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

bool FakeSmtpServer::Perform(int conn, const Action& action) {
    if (action.oneByteAtATime) {
        unsigned long seen = 0;
        for (std::size_t i = 0; i < action.reply.size(); ++i) {
            if (i > 0 && !AwaitClientWait(seen)) return false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The count is taken before the byte goes out. Taken afterwards, it could already
                // include the wait of a fast client, and the next byte would then hang on a wait
                // that may not come. The 8 bytes of "250 ok\r\n" need 7 waits between them.
                seen = clientWaits_;
            }
            if (!SendAllBytes(conn, &action.reply[i], 1)) return false;
        }
    } else if (!SendAllBytes(conn, action.reply.data(), action.reply.size())) {
        return false;
    }
    return !action.drop;
}

// Turns the byte stream into pieces in one of three states: message text (inData), a BDAT chunk
// (chunkLine not empty) or command lines. Script and records are touched only under short locks,
// and handlers run without the lock, so a handler may block or call the setters.
void FakeSmtpServer::Serve(int conn) {
    std::function<Action(int)> greetings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        greetings = greetings_;
    }
    const Action greeting = greetings(ServedConnection());
    if (!Perform(conn, greeting)) return;
    // The greeting does not count as a reply here, so with pacing on the first command is still
    // answered without a wait.
    bool silent = greeting.silent, inData = false, replied = false;
    std::size_t chunkLeft = 0;  // bytes of the BDAT chunk still to come
    std::string pending, bytes, chunkLine, chunks;
    while (ReceiveSome(conn, bytes)) {
        if (bytes.empty()) continue;
        Record(bytes.data(), bytes.size());
        if (silent) continue;
        pending += bytes;
        // One read may bring several commands or a part of one. The loop goes on until the current
        // state needs more bytes: "NOOP\r\nRSET\r\nQU" gives two lines and leaves "QU" for the
        // next read.
        for (;;) {
            std::string line;
            if (inData) {
                // The message text ends at CR LF . CR LF, or at once with ". CR LF".
                std::size_t end = StartsWith(pending, ".\r\n") ? 0 : pending.find("\r\n.\r\n");
                if (end == std::string::npos) break;
                // An end of 0 has two causes: ".\r\n" at the very start (3 bytes to drop) or a
                // text that starts with "\r\n.\r\n" (5 bytes). For "Hi\r\n.\r\nQUIT\r\n" end is 2,
                // the message is "Hi", and after dropping 7 bytes "QUIT\r\n" remains.
                std::size_t marker = end == 0 && StartsWith(pending, ".\r\n") ? 3 : 5;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    messages_.push_back(pending.substr(0, end));
                    messageConnections_.push_back(ServedConnection());
                }
                pending.erase(0, end + marker);
                inData = false;
                line = ".\r\n";
            } else if (!chunkLine.empty()) {
                // A chunk is taken by its length alone, since its bytes may contain line feeds or
                // look like commands. A length of 0 passes at once with an empty chunk.
                if (pending.size() < chunkLeft) break;
                chunks += pending.substr(0, chunkLeft);
                pending.erase(0, chunkLeft);
                line = chunkLine;
                chunkLine.clear();
                if (line.find(" LAST") != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    messages_.push_back(chunks);
                    chunks.clear();
                }
            } else {
                std::size_t nl = pending.find('\n');
                if (nl == std::string::npos) break;
                line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(line);
                }
                if (CommandVerb(line) == "BDAT") {
                    // The chunk's bytes follow the line; the handler gets the line once they are here.
                    chunkLeft = static_cast<std::size_t>(std::strtoull(line.c_str() + 5, nullptr, 10));
                    chunkLine = line;
                    // Goes round again without a reply, because the chunk may already be in
                    // pending.
                    continue;
                }
            }
            Handler handler;
            std::vector<std::string> announced;
            bool paced;
            std::string holdVerb;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handler = handler_;
                announced = announced_;
                paced = paced_;
                holdVerb = holdVerb_;
            }
            // The hold comes before the handler is asked, so nothing of the answer can leave
            // before the client has stalled.
            if (!holdVerb.empty() && CommandVerb(line) == holdVerb && !AwaitStall(conn, pending)) return;
            Action action;
            if (CommandVerb(line) == "EHLO" && !announced.empty()) {
                action.reply = "250-fake.test\r\n";
                // A hyphen after the code says that more lines follow, a space marks the last:
                // PIPELINING and CHUNKING become "250-PIPELINING" and "250 CHUNKING".
                for (std::size_t i = 0; i < announced.size(); ++i)
                    action.reply += (i + 1 < announced.size() ? "250-" : "250 ") + announced[i] + "\r\n";
            } else {
                action = handler(line);
            }
            if (paced && replied && !action.reply.empty()) {
                unsigned long seen;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen = clientWaits_;
                }
                if (!AwaitClientWait(seen)) return;
            }
            replied = replied || !action.reply.empty();
            if (!Perform(conn, action)) return;
            if (action.silent) {
                silent = true;
                // Leaves only the inner loop: what is left in pending is never answered, while the
                // outer loop goes on reading and recording.
                break;
            }
            // The reply decides, not the command: a DATA that the handler refuses leaves the
            // server reading command lines.
            inData = StartsWith(action.reply, "354");
        }
    }
}

}  // namespace zarvo::test
