// The newsroom over FTP with explicit TLS, through the program's own FTP
// client: the control connection and every data connection protected, the
// server's certificate checked as for the mail server, passive transfers.
#include <algorithm>
#include <string>

#include "base/BuiltinTexts.h"
#include "base/TextFormat.h"
#include "mailing/Publish.h"
#include "net/FtpClient.h"
#include "net/Reply.h"
#include "net/SmtpSecure.h"

namespace zarvo {

namespace {

// The manifest is the only file read back; more than this is no manifest.
constexpr std::size_t kFetchLimit = 64u << 20;

// A reply as the user sees it: its first line.
std::string ReplyLine(const std::string& reply) {
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    return line.empty() ? Txt(txNewsroomFtpsNoReply) : line;
}

// What went wrong with an exchange, in words.
std::string FaultText(const TFtpFault& f) {
    switch (f.failure) {
        case ffData:
            if (f.tls.failure != tfNone) return Fmt(Txt(txNewsroomFtpsDataTls), TlsFailureText(f.tls), ReplyLine(f.reply));
            return Fmt(Txt(txNewsroomFtpsData), ReplyLine(f.reply));
        case ffPassive: return Fmt(Txt(txNewsroomFtpsPassive), ReplyLine(f.reply));
        case ffLost: return Txt(txNewsroomFtpsLost);
        default: return Fmt(Txt(txNewsroomFtpsRefused), ReplyLine(f.reply));
    }
}

class TFtpsNewsroom final : public TNewsroomConnection {
public:
    ~TFtpsNewsroom() override {
        if (sock_ < 0) return;
        // The server owes nothing more: a silent one must not hold the close.
        NetLimitWaits(net_, 5000);
        FtpQuit(net_, sock_, nullptr);
    }

    bool Open(const TNewsroomTarget& target, const TFtpsLogin& login, std::string* why) {
        TNetTimeLimits limits;
        std::fill(std::begin(limits.ms), std::end(limits.ms), login.timeoutMs);
        NetSetTimeLimits(net_, limits);
        host_ = target.host;
        const std::uint32_t port = target.port ? target.port : 21;
        // FTP's own convention: no user is the anonymous one.
        const std::string user = target.user.empty() ? "anonymous" : target.user;
        std::string password;
        if (!login.password || !login.password(&password)) {
            if (!target.user.empty()) {
                *why = Fmt(Txt(txNewsroomFtpsNoPassword), user, host_);
                return false;
            }
            password.clear();
        }
        TFtpFault f;
        sock_ = FtpLoginTls(net_, host_.c_str(), port, user.c_str(), password.c_str(), "", nullptr, &f);
        WipeSecret(password);
        if (sock_ < 0) {
            *why = OpenFailure(f, user, port);
            return false;
        }
        // Every transfer is of the image type; SIZE too answers only in it.
        char reply[kFtpShortReplySize];
        FtpCommand(net_, sock_, reply, sizeof reply, nullptr, Txt(txFtpTypeImage));
        return EnterFolder(target.folder, why);
    }

    bool Put(const std::string& name, const TPublishSource& source, std::string* why) override {
        // Hidden beside its target, so that the rename stays in one folder;
        // a transfer cut short leaves only this, which the next one replaces.
        const std::string temp = "." + name + ".part";
        Mend(name);
        TFtpFault f;
        const int stored = source.path.empty()
                               ? FtpStoreBytes(net_, sock_, temp.c_str(), source.bytes, nullptr, &f)
                               : FtpStore(net_, sock_, temp.c_str(), source.path.c_str(), 0, nullptr, &f);
        if (!stored) {
            *why = Path(temp) + ": " + FaultText(f);
            return false;
        }
        return Replace(temp, name, why);
    }

    bool Fetch(const std::string& name, std::string* bytes, bool* found, std::string* why) override {
        TFtpFault f;
        *found = FtpRetrieveBytes(net_, sock_, name.c_str(), bytes, kFetchLimit, nullptr, &f) == 1;
        if (*found) return true;
        bytes->clear();
        // 550: the file is not there (or not to be had, which the put of the
        // same name will then meet).
        if (f.failure == ffRefused && f.code == 550) return true;
        *why = Path(name) + ": " + FaultText(f);
        return false;
    }

private:
    std::string OpenFailure(const TFtpFault& f, const std::string& user, std::uint32_t port) {
        const std::string reply = ReplyLine(f.reply);
        switch (f.failure) {
            case ffConnect:
                return Fmt(Txt(txNewsroomFtpsUnreachable), host_, static_cast<int>(port),
                           ConnectReasonText(NetLastConnectError(net_)));
            case ffGreeting: return Fmt(Txt(txNewsroomFtpsGreeting), host_, reply);
            case ffNoTls: return Fmt(Txt(txNewsroomFtpsNoTls), host_, reply);
            case ffTls: return Fmt(Txt(txNewsroomFtpsTls), host_, TlsFailureText(f.tls));
            case ffLogin: return Fmt(Txt(txNewsroomFtpsLogin), host_, user, reply);
            case ffProtection: return Fmt(Txt(txNewsroomFtpsProtection), host_, reply);
            default: return Fmt(Txt(txNewsroomFtpsLostAt), host_);
        }
    }

    // The target folder, made step by step where it is not there yet; the
    // names of the puts are then relative to it.
    bool EnterFolder(const std::string& folder, std::string* why) {
        folder_ = folder;
        const auto entered = [&] {
            const int code = FtpChangeDir(net_, sock_, folder.c_str(), nullptr);
            return code >= 200 && code < 300;
        };
        if (entered()) return true;
        for (std::size_t at = 1; at < folder.size();) {
            std::size_t slash = folder.find('/', at);
            if (slash == std::string::npos) slash = folder.size();
            // A step that is there already is refused too: the CWD at the
            // end decides.
            FtpMakeDir(net_, sock_, folder.substr(0, slash).c_str(), nullptr);
            at = slash + 1;
        }
        if (entered()) return true;
        *why = Fmt(Txt(txNewsroomFtpsFolder), folder, ReplyLine(LastReply(net_).text));
        return false;
    }

    // A Unix server's rename replaces the file at once. A server whose
    // rename never replaces one gets what the SFTP newsroom does: the old
    // file steps aside under a hidden name, the new one takes its place, and
    // only then is the old one removed; a connection lost between the two
    // steps is mended by the next put of the name.
    bool Replace(const std::string& temp, const std::string& name, std::string* why) {
        if (FtpRename(net_, sock_, temp.c_str(), name.c_str(), nullptr) == 250) return true;
        const std::string aside = "." + name + ".old";
        FtpDeleteFile(net_, sock_, aside.c_str(), nullptr);
        if (FtpRename(net_, sock_, name.c_str(), aside.c_str(), nullptr) != 250) {
            *why = Path(name) + ": " + Fmt(Txt(txNewsroomFtpsRefused), ReplyLine(LastReply(net_).text));
            return false;
        }
        if (FtpRename(net_, sock_, temp.c_str(), name.c_str(), nullptr) != 250) {
            *why = Path(name) + ": " + Fmt(Txt(txNewsroomFtpsRefused), ReplyLine(LastReply(net_).text));
            FtpRename(net_, sock_, aside.c_str(), name.c_str(), nullptr);
            return false;
        }
        FtpDeleteFile(net_, sock_, aside.c_str(), nullptr);
        return true;
    }

    // A file that stepped aside for a put whose connection was lost goes
    // back; only when the server says the name is not there (a server
    // without SIZE is left alone: its renames would replace a file).
    void Mend(const std::string& name) {
        char reply[kFtpShortReplySize];
        if (FtpCommand(net_, sock_, reply, sizeof reply, nullptr, Txt(txFtpSize), name) != 550) return;
        FtpRename(net_, sock_, ("." + name + ".old").c_str(), name.c_str(), nullptr);
    }

    std::string Path(const std::string& name) const { return folder_ == "/" ? "/" + name : folder_ + "/" + name; }

    TNetSession net_;
    std::int32_t sock_ = -1;
    std::string host_, folder_;
};

}  // namespace

std::unique_ptr<TNewsroomConnection> OpenFtpsNewsroom(const TNewsroomTarget& target, const TFtpsLogin& login,
                                                      std::string* why) {
    auto newsroom = std::make_unique<TFtpsNewsroom>();
    if (!newsroom->Open(target, login, why)) return nullptr;
    return newsroom;
}

}  // namespace zarvo
