// Start-up with a full media directory (16380 contacts) and a last project of
// 6000 selected recipients, offscreen, measured two ways in alternating rounds:
//
// - window_bench startup: a program that does what the program's entry does
//   and creates the main window itself, timed from the moment this wrapper
//   starts it to the end of the window's first activation (the last project
//   reopened and shown), with its peak memory and FillMediaLists alone;
// - the program itself (ZARVO_BIN_DIR/zarvo-press-release with its ZVR.DAT and
//   ZVR.CFG beside it): timed from its start to the moment it has read the
//   last project back, the last file work of the first activation (seen by
//   inotify, so the program runs unchanged), with its peak memory once it has
//   gone idle.
//
// The ZVR.DAT and ZVR.CFG that lie beside the program are put back afterwards.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "base/BuiltinTexts.h"
#include "base/Shell.h"
#include "settings/Settings.h"

using namespace zarvo;
using namespace zarvo::bench;

namespace {

const char* const kSection = "4. Start-up (16380 contacts, 6000 selected)";

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// A program folder's files: the full directory, a project of 6000 selected and
// settings that reopen it.
bool WriteProgramFiles(const std::string& folder, const std::string& project) {
    TPressRelease* r = NewFullRelease(kMaxSelection);
    bool ok = MakeDirectoryFile(folder + "/" + Txt(txDirectoryFileName)) && WriteProjectFile(project, r, nullptr);
    FreeReleaseRecord(r);
    TSettings s{};
    SetDefaultSettings(&s);
    CopyToSlot(s.LastProject, sizeof s.LastProject, project);
    s.ShowAbout = 0;
    return ok && SaveSettings(&s, folder + "/" + Txt(txSettingsFileName));
}

// Sets the program's own ZVR.DAT and ZVR.CFG aside and brings them back.
class SetAside {
public:
    explicit SetAside(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (const std::string& p : paths_) {
            std::error_code ec;
            bool had = std::filesystem::exists(p, ec);
            if (had) std::filesystem::rename(p, p + ".bench-saved", ec);
            had_.push_back(had && !ec);
        }
    }
    ~SetAside() {
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            std::error_code ec;
            std::filesystem::remove(paths_[i], ec);
            if (had_[i]) std::filesystem::rename(paths_[i] + ".bench-saved", paths_[i], ec);
        }
    }

private:
    std::vector<std::string> paths_;
    std::vector<bool> had_;
};

// Processor ticks (user + system) used so far by pid.
long ProcCpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

struct TProgramRun {
    double ms = 0;
    long peakKb = 0;
};

// One start of the real program; false when it did not read the project back in time.
bool RunProgram(const std::string& program, const std::string& project, TProgramRun* out) {
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, project.c_str(), IN_CLOSE_NOWRITE) < 0) {
        if (in >= 0) ::close(in);
        return false;
    }
    auto t0 = Clock::now();
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        ::close(in);
        return false;
    }
    bool seen = false;
    while (!seen && SecondsSince(t0) < 20) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        seen = ::read(in, buf, sizeof buf) > 0;
    }
    out->ms = SecondsSince(t0) * 1000;
    ::close(in);
    // The rest of the activation (the lists filled again) runs after the read:
    // the peak is taken once the program has used no processor for 200 ms.
    long ticks = ProcCpuTicks(pid);
    for (int quiet = 0, rounds = 0; seen && quiet < 4 && rounds < 100; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long now = ProcCpuTicks(pid);
        quiet = now == ticks ? quiet + 1 : 0;
        ticks = now;
    }
    out->peakKb = ProcStatusKb(std::to_string(pid), "VmHWM:");
    ::kill(pid, SIGTERM);
    Reaped(pid);
    return seen;
}

struct TInsideRun {
    double total = 0, loader = 0, app = 0, create = 0, activate = 0;
    long peakKb = 0;
    double fill = 0;
    int contacts = 0, selected = 0;
};

bool RunInside(const std::string& benchProgram, const std::string& folder, TInsideRun* out) {
    std::vector<std::string> args = {benchProgram, "startup", folder, std::to_string(MonotonicNs())};
    int fd = -1;
    pid_t pid = SpawnWithPipe(args, &fd);
    if (pid < 0) return false;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    bool ok = Reaped(pid);
    std::size_t at = text.find("@startup\t");
    if (!ok || at == std::string::npos) return false;
    std::istringstream line(text.substr(at + 9));
    line >> out->total >> out->loader >> out->app >> out->create >> out->activate >> out->peakKb >> out->fill >>
        out->contacts >> out->selected;
    return static_cast<bool>(line);
}

std::string Dir(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main() {
    InstallAllocationGuard();
    RestoreBuiltinTexts();
    const int runs = Runs(7);
    BenchFolder inside, outside;
    if (!inside.Ok() || !outside.Ok()) return 1;
    const std::string insideProject = inside.File("release.zpr");
    if (!WriteProgramFiles(inside.Path(), insideProject) ||
        !CopyFile(ZARVO_BIN_DIR "/ZVR.HTM", inside.File(Txt(txHelpFileName)))) {
        std::fputs("cannot write the program files\n", stderr);
        return 1;
    }
    const std::string benchProgram = Dir(std::filesystem::read_symlink("/proc/self/exe").string()) + "/window_bench";
    const std::string program = ZARVO_BIN_DIR "/zarvo-press-release";
    const std::string outsideProject = outside.File("release.zpr");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    UseDataFolderIn(inside.Path());

    std::vector<double> total, loader, app, create, activate, fill, insidePeak, programMs, programPeak;
    int contacts = 0, selected = 0;
    {
        SetAside aside({ZARVO_BIN_DIR "/" + std::string(Txt(txDirectoryFileName)),
                        ZARVO_BIN_DIR "/" + std::string(Txt(txSettingsFileName))});
        if (!WriteProgramFiles(ZARVO_BIN_DIR, outsideProject)) {
            std::fputs("cannot write the files beside the program\n", stderr);
            return 1;
        }
        for (int i = 0; i < runs; ++i) {
            TInsideRun r;
            if (RunInside(benchProgram, inside.Path(), &r)) {
                total.push_back(r.total);
                loader.push_back(r.loader);
                app.push_back(r.app);
                create.push_back(r.create);
                activate.push_back(r.activate);
                fill.push_back(r.fill);
                insidePeak.push_back(static_cast<double>(r.peakKb));
                contacts = r.contacts;
                selected = r.selected;
            }
            TProgramRun p;
            if (RunProgram(program, outsideProject, &p)) {
                programMs.push_back(p.ms);
                programPeak.push_back(static_cast<double>(p.peakKb));
            }
        }
    }
    auto ms = [](const std::vector<double>& v) { return v.empty() ? std::string("failed") : Num(Median(v), 1) + " ms"; };
    auto mb = [](const std::vector<double>& v) {
        return v.empty() ? std::string("failed") : Num(Median(v) / 1024, 1) + " MB";
    };
    std::string runsNote = Fmt("median of %d", runs);
    if (contacts != kMaxListEntries || selected != kMaxSelection)
        std::fprintf(stderr, "the window held %d contacts, %d selected\n", contacts, selected);
    PrintRow({kSection, "bench program (creates TFMain): process start to first activation done", ms(total), "", "", "",
              "", "below 300 ms"});
    PrintRow({kSection, "  exec and shared libraries, up to main", ms(loader), "", "", "", "", runsNote});
    PrintRow({kSection, "  application object", ms(app), "", "", "", "", runsNote});
    PrintRow({kSection, "  TFMain created (settings, directory, lists filled)", ms(create), "", "", "", "", runsNote});
    PrintRow({kSection, "  shown, activated, last project reopened (lists filled again)", ms(activate), "", "", "", "",
              runsNote});
    PrintRow({kSection, "bench program: peak memory (VmHWM)", mb(insidePeak), "", "", "", "", runsNote});
    PrintRow({kSection, "zarvo-press-release: process start to last project read back", ms(programMs), "", "", "", "",
              "below 300 ms"});
    PrintRow({kSection, "zarvo-press-release: peak memory (VmHWM) once idle", mb(programPeak), "", "", "", "", runsNote});
    PrintRow({kSection, "FillMediaLists alone", ms(fill), "", "", "", "", "below 50 ms"});
    return 0;
}
