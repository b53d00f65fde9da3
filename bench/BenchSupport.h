// Shared pieces of the benchmarks: a temporary folder, medians and
// percentiles, processor time, the files the benchmarks work on, and the table
// rows that bench/run gathers into one table.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Shell.h"
#include "base/TextFormat.h"
#include "mailing/MailingRun.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"
#include "support/QuietHost.h"

extern char** environ;

namespace zarvo::bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process.
inline std::uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A kilobyte field of /proc/<process>/status ("VmHWM:" is the peak resident
// memory); process "self" for this one. 0 when it cannot be read.
inline long ProcStatusKb(const std::string& process, const char* key) {
    std::ifstream in("/proc/" + process + "/status");
    std::string k;
    long value = 0;
    while (in >> k) {
        if (k == key) {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// How many times each case runs; ZARVO_BENCH_RUNS overrides the default.
inline int Runs(int fallback) {
    const char* env = std::getenv("ZARVO_BENCH_RUNS");
    int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : fallback;
}

// A fresh folder under /tmp, removed with what is in it.
class BenchFolder {
public:
    BenchFolder() {
        std::string tmpl = "/tmp/zarvo-bench-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~BenchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile (p in 0..100).
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

// The median, in milliseconds, of runs calls of run.
inline double MedianMs(int runs, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        run();
        ms.push_back(SecondsSince(t0) * 1000);
    }
    return Median(ms);
}

// User plus system time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts args (args[0] a path) with its standard output on a pipe, whose
// reading end goes to *readEnd; the pid, or -1.
inline pid_t SpawnWithPipe(const std::vector<std::string>& args, int* readEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    *readEnd = fds[0];
    return pid;
}

// Waits for the process; true when it exited with status 0.
inline bool Reaped(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Points the program's user data folder (where the window keeps its copy of
// the media directory) into folder, so that a window reads the directory
// written there and nothing goes into the user's own data folder.
inline void UseDataFolderIn(const std::string& folder) {
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
}

inline std::string Num(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// One line of the table. bench/run picks the lines that start with "@row" and
// prints them as one table; a peer column left empty has no peer.
struct TRow {
    std::string section;
    std::string figure;
    std::string ours;
    std::string smtpSource, smtpSourceRatio;
    std::string smtplib, smtplibRatio;
    std::string aim;
};

inline void PrintRow(const TRow& r) {
    std::string line = "@row";
    for (const std::string* f : {&r.section, &r.figure, &r.ours, &r.smtpSource, &r.smtpSourceRatio, &r.smtplib,
                                 &r.smtplibRatio, &r.aim})
        line += "\t" + *f;
    line += "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

using zarvo::test::QuietHost;

// A directory file of kMaxListEntries contacts (Id 100000 + i); textBytes 0
// gives texts of a usual length, otherwise every text has that many bytes.
inline bool MakeDirectoryFile(const std::string& path, int textBytes = 0, std::int32_t count = kMaxListEntries) {
    TMediaDirectory dir;
    for (std::int32_t i = 0; i < count; ++i) {
        TMediaContact* c = NewMediaContact();
        c->Category = static_cast<std::uint8_t>(i % 5);
        c->Id = 100000 + i;
        std::string name = Fmt("Outlet number %d Evening Courier", i);
        std::string d1 = Fmt("Business desk %d", i % 40);
        std::string d2 = Fmt("Editor %d, Section Editor", i);
        std::string mail = Fmt("editor%d@outlet%d.example.com", i, i % 300);
        if (textBytes > 0) {
            for (std::string* t : {&name, &d1, &d2, &mail}) t->resize(static_cast<std::size_t>(textBytes), 'x');
        }
        CopyToSlot(c->Name, kContactTextSlot, name);
        CopyToSlot(c->Detail1, kContactTextSlot, d1);
        CopyToSlot(c->Detail2, kContactTextSlot, d2);
        CopyToSlot(c->EMail, kContactTextSlot, mail);
        dir.Add(c);
    }
    return WriteDirectoryFile(dir, path);
}

// A release record with every text slot at its longest and the first
// `selected` contacts of MakeDirectoryFile's directory selected.
inline TPressRelease* NewFullRelease(std::int32_t selected = kMaxSelection) {
    TPressRelease* r = NewReleaseRecord();
    for (char* slot : {r->ContactName, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                       r->ContactZip, r->ContactCountry, r->ContactEmail, r->ContactPhone, r->ContactFax,
                       r->ReleaseDate, r->Subject, r->Headline}) {
        std::fill(slot, slot + kTextSlot - 1, 'x');
        slot[kTextSlot - 1] = '\0';
    }
    std::fill(r->ContactWeb, r->ContactWeb + kWebSlot - 1, 'w');
    std::fill(r->ReleaseText, r->ReleaseText + kReleaseTextSlot - 1, 't');
    r->Selection.Count = static_cast<std::int16_t>(std::min<std::int32_t>(selected, kMaxSelection));
    for (int i = 0; i < r->Selection.Count; ++i) {
        r->Selection.Ids[i] = 100000 + i;
        r->Selection.States[i] = rsSelected;
    }
    return r;
}

}  // namespace zarvo::bench
