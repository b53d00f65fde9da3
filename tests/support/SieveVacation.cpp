// Dovecot's LDA with a sieve vacation script, for the auto-reply tests.
#include "SieveVacation.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace zarvo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLda = "/usr/lib/dovecot/dovecot-lda";
constexpr const char* kSievePlugin = "/usr/lib/dovecot/modules/lib90_sieve_plugin.so";

// A sieve string: backslash and quote escaped.
std::string SieveString(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        // Without the escape a quote in the text would end the string early, and what follows
        // would be read as script. The text say "hi" goes out with a backslash before each of its
        // two quotes, inside the outer pair.
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

}  // namespace

// Checks one prerequisite after another and returns the reason for the first that fails; an empty
// string means the object can be made. Ask before constructing, since the constructor does not
// report a missing one.
std::string SieveVacation::Unavailable() {
    if (::access(kLda, X_OK) != 0) return "Dovecot's LDA is not installed (tools/install-deps.sh installs dovecot-core)";
    if (::access(kSievePlugin, R_OK) != 0)
        return "Dovecot's sieve plugin is not installed (tools/install-deps.sh installs dovecot-sieve)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) is missing";
    if (::geteuid() != 0) return "the LDA is started as nobody, which needs root";
    if (!getpwnam("nobody")) return "the nobody user is missing";
    return {};
}

SieveVacation::SieveVacation(const std::string& user, const std::string& text) : user_(user) {
    const std::string root = dir_.Path();
    // create_directories also makes the parent "mail"; new, cur and tmp are the three folders a
    // Maildir consists of. "replies" has to exist before the first Deliver(), which lists it.
    for (const char* sub : {"mail/new", "mail/cur", "mail/tmp", "home", "run", "replies"}) fs::create_directories(root + "/" + sub);
    // The sendmail of the LDA: each response into a file of its own.
    WriteFileBytes(root + "/sendmail.sh", "#!/bin/sh\ncat > \"" + root + "/replies/$$.eml\"\n");
    // vacation answers only mail whose headers name the recipient, so the address is listed here.
    // With :days 1 a second message from the same sender within a day gets no reply.
    WriteFileBytes(root + "/vacation.sieve", "require \"vacation\";\nvacation :days 1 :addresses [" + SieveString(user) +
                                                 "] " + SieveString(text) + ";\n");
    WriteFileBytes(root + "/dovecot.conf",
                   "base_dir = " + root + "/run\n"
                   "log_path = " + root + "/lda.log\n"
                   "protocols =\n"
                   "mail_location = maildir:" + root + "/mail\n"
                   "first_valid_uid = 1\n"
                   "first_valid_gid = 1\n"
                   "sendmail_path = " + root + "/sendmail.sh\n"
                   "postmaster_address = postmaster@press.test\n"
                   "protocol lda {\n  mail_plugins = sieve\n}\n"
                   "plugin {\n  sieve = file:" + root + "/sieve;active=" + root + "/vacation.sieve\n}\n");
    fs::permissions(root + "/sendmail.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    // The LDA runs as nobody: the folder and everything in it are its own.
    const passwd* pw = getpwnam("nobody");
    // Without the user the files stay with whoever made them; Unavailable() reports this case
    // beforehand.
    if (!pw) return;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    // The recursive walk does not visit the folder it starts from, so root needs a chown of its
    // own.
    if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
}

// Finds the replies by comparing the "replies" folder before and after the run. An empty result
// means either no response or a failed LDA; Log() helps to tell them apart.
std::vector<std::string> SieveVacation::Deliver(const std::string& message, const std::string& envelopeFrom) {
    const std::string root = dir_.Path();
    // Numbered in1.eml, in2.eml and so on. The file is made after the constructor's chown, which
    // does no harm: RunProgram opens it as standard input before setpriv changes the user.
    const std::string in = root + "/in" + std::to_string(++delivered_) + ".eml";
    WriteFileBytes(in, message);
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(root + "/replies")) before.push_back(e.path().string());
    // setpriv gives up root and the extra groups first, then env -i empties the environment, so
    // the LDA sees just the three variables named here.
    const ProgramRun r = RunProgram(dir_,
                                    {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/env", "-i", "HOME=" + root + "/home", "USER=" + user_,
                                     "PATH=/usr/bin:/bin", kLda, "-c", root + "/dovecot.conf", "-f", envelopeFrom,
                                     "-a", user_},
                                    in);
    std::vector<std::string> replies;
    if (r.status != 0) return replies;
    for (const auto& e : fs::directory_iterator(root + "/replies")) {
        const std::string path = e.path().string();
        bool old = false;
        for (const std::string& b : before) old = old || b == path;
        if (!old) replies.push_back(ReadFileBytes(path));
    }
    return replies;
}

std::string SieveVacation::Log() const {
    return ReadFileBytes(dir_.File("lda.log"));
}

}  // namespace zarvo::test
