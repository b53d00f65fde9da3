// Starting and stopping the tests' own session bus and keyring daemon.
#include "PrivateSecretService.h"

#include "InteropServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zarvo::test {

namespace {

// Starts argv with the environment given; its standard input and output are
// the descriptors given (-1: /dev/null). The process id, or -1.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out) {
    // The pointers lead into this function's own copies of the strings, so argv and env must not
    // change before the spawn. argv needs at least the program's name.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy. The callers' O_CLOEXEC pipes therefore reach the
    // child only as descriptor 0 or 1, and no stray end keeps a pipe open.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The program is looked up on this process's PATH, not the one in env. The pid is unspecified
    // after a failure, hence the reset.
    if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t& pid) {
    // Needed for more than tidiness: kill with -1 would signal every process this one may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 100 polls 20 ms apart give the process about 2 seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The number may be reused once the child is reaped, so a later Stop must find -1.
    pid = -1;
}

// True once the name has an owner on the bus.
bool NameOwned(const std::vector<std::string>& env, const std::string& name) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = Spawn({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                      env, -1, out[1]);
    ::close(out[1]);
    std::string reply;
    char buffer[256];
    // Reads to end of file, which comes when dbus-send exits, because this process closed its own
    // write end first. If the spawn failed, the reply stays empty and the answer is false.
    for (ssize_t n; pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return reply.find("boolean true") != std::string::npos;
}

}  // namespace

PrivateSecretService& PrivateSecretService::Shared() {
    static PrivateSecretService service;
    return service;
}

PrivateSecretService::PrivateSecretService() {
    running_ = Start();
}

PrivateSecretService::~PrivateSecretService() {
    // The reverse of the start: the keyring daemon is a client of the bus.
    Stop(keyring_);
    Stop(bus_);
}

// An early return leaves the daemons started so far in bus_ and keyring_ for the destructor to
// stop. This process's own bus address is set last, so a failed start does not change it.
bool PrivateSecretService::Start() {
    // Whatever the bus starts on demand finds this folder as its home too.
    const std::string run = home_.File("run");
    ::mkdir(run.c_str(), 0700);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.Path(), "XDG_RUNTIME_DIR=" + run,
                                    "XDG_DATA_HOME=" + home_.File("data"), "XDG_CONFIG_HOME=" + home_.File("config")};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // --nofork keeps the daemon a direct child, so bus_ is the process that Stop can signal and
    // wait for.
    bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, -1, out[1]);
    ::close(out[1]);
    std::string address = bus_ > 0 ? ReadPipeLine(out[0], 10000) : "";
    ::close(out[0]);
    if (address.empty()) {
        problem_ = "dbus-daemon did not start";
        return false;
    }
    // From here on, what is started with env talks to the private bus: the keyring daemon and each
    // dbus-send of NameOwned.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

    // --unlock reads the new login keyring's password from standard input.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    keyring_ = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1);
    ::close(in[0]);
    // No newline is sent; closing the pipe gives the daemon its end of input.
    if (::write(in[1], "test", 4) != 4) problem_ = "no password for the keyring";
    ::close(in[1]);
    if (keyring_ <= 0) {
        problem_ = "gnome-keyring-daemon did not start";
        return false;
    }
    // 200 pauses of 50 ms make 10 seconds, plus the time the dbus-send runs take.
    for (int i = 0; i < 200 && !NameOwned(env, "org.freedesktop.secrets"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!NameOwned(env, "org.freedesktop.secrets")) {
        problem_ = "the keyring daemon did not take up the Secret Service";
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
}

}  // namespace zarvo::test
