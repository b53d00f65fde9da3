// The newsroom over SFTP, through libssh: the SSH protocol, its key exchange
// and the SFTP file protocol are a large and security-critical body of code
// that a well-kept library does better than a program of our size could.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mailing/Publish.h"

namespace zarvo {

namespace {

std::string HomeKnownHosts() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.ssh/known_hosts";
}

class TSftpNewsroom final : public TNewsroomConnection {
public:
    ~TSftpNewsroom() override {
        if (sftp_) sftp_free(sftp_);
        if (ssh_) {
            ssh_disconnect(ssh_);
            ssh_free(ssh_);
        }
    }

    bool Open(const TNewsroomTarget& target, const TSftpLogin& login, std::string* why) {
        folder_ = target.folder;
        ssh_ = ssh_new();
        if (!ssh_) {
            *why = "libssh: no session";
            return false;
        }
        const unsigned int port = target.port ? target.port : 22;
        const std::string knownHosts = login.knownHosts.empty() ? HomeKnownHosts() : login.knownHosts;
        // The user's ~/.ssh/config is not read: the settings alone decide
        // where the connection goes and which key it trusts.
        bool no = false;
        long timeout = login.timeoutSeconds;
        const std::string user = target.user;
        if (ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
            ssh_options_set(ssh_, SSH_OPTIONS_HOST, target.host.c_str()) != SSH_OK ||
            ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
            (!user.empty() && ssh_options_set(ssh_, SSH_OPTIONS_USER, user.c_str()) != SSH_OK) ||
            ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
            // Only the file the settings name: never the system's.
            ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
            ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK) {
            *why = Error();
            return false;
        }
        if (ssh_connect(ssh_) != SSH_OK) {
            *why = target.host + ": " + Error();
            return false;
        }
        // The server must prove to be the one the known-hosts file names;
        // an unknown or changed key is refused, never added.
        switch (ssh_session_is_known_server(ssh_)) {
            case SSH_KNOWN_HOSTS_OK: break;
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                *why = "the host key of " + target.host + " is not the one in " + knownHosts +
                       " (the server changed its key, or another server answers): refused";
                return false;
            case SSH_KNOWN_HOSTS_UNKNOWN:
            case SSH_KNOWN_HOSTS_NOT_FOUND:
                *why = "the host key of " + target.host + " is not in " + knownHosts +
                       ": refused (add the server's key there once you have checked it)";
                return false;
            default:
                *why = "the host key of " + target.host + " could not be checked: " + Error();
                return false;
        }
        if (!LogIn(login, why)) return false;
        sftp_ = sftp_new(ssh_);
        if (!sftp_ || sftp_init(sftp_) != SSH_OK) {
            *why = "SFTP: " + Error();
            return false;
        }
        return true;
    }

    bool Put(const std::string& name, const TPublishSource& source, std::string* why) override {
        // Hidden beside its target, so that the rename stays in one folder;
        // a transfer cut short leaves only this, which the next one replaces.
        const std::string temp = Path("." + name + ".part");
        Mend(name);
        sftp_file out = sftp_open(sftp_, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!out) {
            *why = temp + ": " + SftpError();
            return false;
        }
        bool ok = true;
        if (source.path.empty()) {
            ok = WriteAll(out, source.bytes.data(), source.bytes.size());
        } else {
            std::FILE* in = std::fopen(source.path.c_str(), "rb");
            if (!in) {
                *why = source.path + ": " + std::strerror(errno);
                sftp_close(out);
                sftp_unlink(sftp_, temp.c_str());
                return false;
            }
            char block[32768];
            std::size_t n;
            while (ok && (n = std::fread(block, 1, sizeof block, in)) > 0) ok = WriteAll(out, block, n);
            ok = ok && !std::ferror(in);
            std::fclose(in);
        }
        if (sftp_close(out) != SSH_NO_ERROR || !ok) {
            *why = temp + ": " + SftpError();
            return false;
        }
        return Replace(temp, name, why);
    }

    bool Fetch(const std::string& name, std::string* bytes, bool* found, std::string* why) override {
        bytes->clear();
        Mend(name);
        sftp_file in = sftp_open(sftp_, Path(name).c_str(), O_RDONLY, 0);
        if (!in) {
            *found = false;
            if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return true;
            *why = Path(name) + ": " + SftpError();
            return false;
        }
        *found = true;
        char block[32768];
        ssize_t n;
        while ((n = sftp_read(in, block, sizeof block)) > 0) bytes->append(block, static_cast<std::size_t>(n));
        sftp_close(in);
        if (n < 0) {
            *why = Path(name) + ": " + SftpError();
            return false;
        }
        return true;
    }

private:
    // The protocol's rename (version 3, which OpenSSH's server speaks and
    // libssh's sftp_rename sends) never replaces a file: the old one steps
    // aside under a hidden name first, the new one takes its place, and only
    // then is the old one removed. A reader meets the old file, the new one,
    // or for that instant none, never half of one; a connection lost between
    // the two steps is mended by the next put of the name.
    bool Replace(const std::string& temp, const std::string& name, std::string* why) {
        const std::string target = Path(name), aside = Path("." + name + ".old");
        sftp_unlink(sftp_, aside.c_str());
        const bool hadOld = sftp_rename(sftp_, target.c_str(), aside.c_str()) == SSH_OK;
        if (!hadOld && sftp_get_error(sftp_) != SSH_FX_NO_SUCH_FILE) {
            *why = target + ": " + SftpError();
            return false;
        }
        if (sftp_rename(sftp_, temp.c_str(), target.c_str()) != SSH_OK) {
            *why = target + ": " + SftpError();
            if (hadOld) sftp_rename(sftp_, aside.c_str(), target.c_str());
            return false;
        }
        if (hadOld) sftp_unlink(sftp_, aside.c_str());
        return true;
    }

    // A file that stepped aside for a put whose connection was lost goes back.
    void Mend(const std::string& name) {
        const std::string target = Path(name), aside = Path("." + name + ".old");
        sftp_attributes there = sftp_stat(sftp_, target.c_str());
        if (there) {
            sftp_attributes_free(there);
            return;
        }
        sftp_rename(sftp_, aside.c_str(), target.c_str());
    }

    bool LogIn(const TSftpLogin& login, std::string* why) {
        if (!login.keyFile.empty()) {
            ssh_key key = nullptr;
            // A key with a passphrase does not open without it: only then is
            // the passphrase asked for.
            if (ssh_pki_import_privkey_file(login.keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
                std::string passphrase;
                const bool given = login.passphrase && login.passphrase(&passphrase);
                const bool opened = given && ssh_pki_import_privkey_file(login.keyFile.c_str(), passphrase.c_str(),
                                                                         nullptr, nullptr, &key) == SSH_OK;
                std::fill(passphrase.begin(), passphrase.end(), '\0');
                if (!opened) {
                    *why = login.keyFile + (given ? ": the passphrase does not open this key, or it is no private key"
                                                  : ": not a private key this program can read without a passphrase");
                    return false;
                }
            }
            const int r = ssh_userauth_publickey(ssh_, nullptr, key);
            ssh_key_free(key);
            if (r != SSH_AUTH_SUCCESS) {
                *why = "the server refused the key " + login.keyFile + ": " + Error();
                return false;
            }
            return true;
        }
        std::string password;
        if (!login.password || !login.password(&password)) {
            *why = "no key and no password to log in with";
            return false;
        }
        const int r = ssh_userauth_password(ssh_, nullptr, password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        if (r != SSH_AUTH_SUCCESS) {
            *why = "the server refused the password: " + Error();
            return false;
        }
        return true;
    }

    bool WriteAll(sftp_file out, const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = sftp_write(out, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    std::string Path(const std::string& name) const { return folder_ == "/" ? "/" + name : folder_ + "/" + name; }
    std::string Error() const { return ssh_ ? ssh_get_error(ssh_) : "libssh"; }
    std::string SftpError() const {
        static const char* const kWords[] = {"ok", "end of file", "no such file", "permission denied", "failure",
                                             "bad message", "no connection", "connection lost", "not supported"};
        const int code = sftp_ ? sftp_get_error(sftp_) : -1;
        if (code >= 0 && code < static_cast<int>(sizeof kWords / sizeof *kWords) && code != 0) return kWords[code];
        return Error();
    }

    ssh_session ssh_ = nullptr;
    sftp_session sftp_ = nullptr;
    std::string folder_;
};

}  // namespace

std::unique_ptr<TNewsroomConnection> OpenSftpNewsroom(const TNewsroomTarget& target, const TSftpLogin& login,
                                                      std::string* why) {
    auto newsroom = std::make_unique<TSftpNewsroom>();
    if (!newsroom->Open(target, login, why)) return nullptr;
    return newsroom;
}

}  // namespace zarvo
