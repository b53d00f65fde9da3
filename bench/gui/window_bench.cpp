// The main window's own figures, offscreen.
//
//   window_bench            the whole mailing run through the real window: 2000
//                           selected contacts of a full directory, in groups of
//                           1 and of 50, from the Send command to the summary
//                           box; then the same command waiting 5 s on a server
//                           that stays silent, cancelled from the progress
//                           dialog.
//   window_bench startup FOLDER SPAWN_NS
//                           one start-up as the program's entry does it, with
//                           the program folder FOLDER; SPAWN_NS is the
//                           CLOCK_MONOTONIC time (ns) at which the caller
//                           started this process. Prints one "@startup" line
//                           (see startup_bench, which runs it) and times
//                           FillMediaLists.
//   window_bench filter     only the contact filter over 16380 contacts.
//
// Every message box is answered by a scripted seam: Yes to a question, OK to
// the rest. Environment: ZARVO_BENCH_SINK_PORT (smtp-sink; without it a sink
// inside this program), ZARVO_BENCH_RUNS.
#include <QApplication>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "BenchSink.h"
#include "BenchSupport.h"
#include "base/BuiltinTexts.h"
#include "app/DialogSeam.h"
#include "app/MainWindow.h"
#include "app/ToolbarIcons.h"
#include "app/WindowShell.h"
#include "mailing/MailingRun.h"
#include "mailing/ProgressDialog.h"
#include "media/Selection.h"
#include "net/SmtpClient.h"
#include "ui_MainWindow.h"

using namespace zarvo;
using namespace zarvo::bench;

namespace {

// Answers every box at once and notes when the run's summary was asked.
class BenchDialogs final : public TDialogSeam {
public:
    BenchDialogs() : previous_(SetDialogSeam(this)) {}
    ~BenchDialogs() override { SetDialogSeam(previous_); }

    int MessageBox(QWidget*, const std::string& caption, const std::string& text, int style) override {
        if (style == kMbInformation && caption == Txt(txAltCaption)) {
            summaryAt = Clock::now();
            summaryCpu = ProcessCpuSeconds();
            summary = text;
        }
        ++boxes;
        bool question = style == kMbQuestionYesNo || style == kMbInformationYesNo || style == kMbQuestionYesNoCancel;
        return question ? kIdYes : kIdOk;
    }
    std::string FileDialog(QWidget*, const TFileDialogRequest&) override { return {}; }
    std::vector<std::string> FilesDialog(QWidget*, const TFileDialogRequest&) override { return {}; }
    bool OpenDocument(const std::string&) override { return false; }

    Clock::time_point summaryAt{};
    double summaryCpu = 0;
    std::string summary;
    int boxes = 0;

private:
    TDialogSeam* previous_;
};

// Lets the window's first activation (the reopening of the last project) run.
bool ShowAndActivate(TFMain& w) {
    w.show();
    w.activateWindow();
    QElapsedTimer clock;
    clock.start();
    while (w.ProjectFileName.empty()) {
        if (clock.elapsed() > 20000) return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A program folder: the full directory, a project with the given contacts
// selected, and settings that reopen it.
struct TProgramFolder {
    BenchFolder folder;
    std::string project;

    bool Write(std::int32_t groupSize, const std::function<bool(std::int32_t)>& selected) {
        if (!folder.Ok() || !MakeDirectoryFile(folder.File(Txt(txDirectoryFileName)))) return false;
        project = folder.File("release.zpr");
        TPressRelease* r = NewReleaseRecord();
        CopyToSlot(r->ContactName, kTextSlot, "Ann Sender");
        CopyToSlot(r->ContactCompany, kTextSlot, "Zarvo Bench Ltd");
        CopyToSlot(r->ContactEmail, kTextSlot, "ann@bench.test");
        CopyToSlot(r->Headline, kTextSlot, "Zarvo opens a new office downtown");
        CopyToSlot(r->Subject, kTextSlot, "Press release: a new office");
        std::string text;
        for (int p = 1; text.size() < 4000; ++p)
            text += Fmt("Paragraph %d. The company opens its new office downtown next month, with room for "
                        "forty people and a cafe on the ground floor.\r\n\r\n",
                        p);
        CopyToSlot(r->ReleaseText, kReleaseTextSlot, text);
        std::int16_t n = 0;
        for (std::int32_t i = 0; i < kMaxListEntries && n < kMaxSelection; ++i) {
            if (!selected(i)) continue;
            r->Selection.Ids[n] = 100000 + i;
            r->Selection.States[n] = rsSelected;
            ++n;
        }
        r->Selection.Count = n;
        bool ok = WriteProjectFile(project, r, nullptr);
        FreeReleaseRecord(r);
        TSettings s{};
        SetDefaultSettings(&s);
        CopyToSlot(s.SmtpServer, sizeof s.SmtpServer, "127.0.0.1");
        CopyToSlot(s.LastProject, sizeof s.LastProject, project);
        s.GroupSize = groupSize;
        s.ShowAbout = 0;
        std::ifstream help(ZARVO_BIN_DIR "/ZVR.HTM", std::ios::binary);
        std::ofstream(folder.File(Txt(txHelpFileName)), std::ios::binary) << help.rdbuf();
        return ok && SaveSettings(&s, folder.File(Txt(txSettingsFileName)));
    }
};

int SinkPort() {
    const char* v = std::getenv("ZARVO_BENCH_SINK_PORT");
    return v ? std::atoi(v) : 0;
}

struct TSendFigures {
    std::vector<double> wall, cpu;
    int failed = 0;
};

// Points the SMTP client at smtp-sink, or at a sink of our own kept in *own.
void UseSink(std::unique_ptr<Sink>* own) {
    int port = SinkPort();
    if (port <= 0) {
        *own = std::make_unique<Sink>(false);
        port = own->get()->Port();
    }
    SmtpPort = port;
}

// Every eighth contact of the directory, up to the count.
std::function<bool(std::int32_t)> EveryEighth(std::int32_t contacts) {
    return [contacts](std::int32_t i) { return i % 8 == 0 && i / 8 < contacts; };
}

bool AllReached(std::int32_t groupSize, std::int32_t contacts, std::int32_t reached) {
    if (reached == contacts) return true;
    std::fprintf(stderr, "group %d: %d of %d contacts reached\n", groupSize, reached, contacts);
    return false;
}

// One Send command through a fresh window; false when it did not reach every contact.
bool OneSend(std::int32_t groupSize, std::int32_t contacts, TSendFigures* figures) {
    TProgramFolder program;
    if (!program.Write(groupSize, EveryEighth(contacts))) return false;
    std::unique_ptr<Sink> ownSink;
    UseSink(&ownSink);
    BenchDialogs dialogs;
    UseDataFolderIn(program.folder.Path());
    TFMain w(nullptr, program.folder.Path());
    if (!ShowAndActivate(w)) return false;
    double cpu0 = ProcessCpuSeconds();
    auto t0 = Clock::now();
    w.Promote1Click();
    // The window presents the run's result in its summary: every contact reached.
    const bool ok = dialogs.summary.find(Fmt(Txt(txRunCounts), contacts, 0, 0, 0)) != std::string::npos;
    if (!ok) std::fprintf(stderr, "group %d: not every one of %d contacts reached\n", groupSize, contacts);
    if (ok) {
        figures->wall.push_back(std::chrono::duration<double>(dialogs.summaryAt - t0).count());
        figures->cpu.push_back(dialogs.summaryCpu - cpu0);
    } else {
        ++figures->failed;
    }
    w.ProjectModified = false;
    w.ClearModified();
    return ok;
}

// The same run without windows: RunMailing over the same files with a host
// that shows nothing and no event dispatch in the waits. What the window adds
// is the difference.
bool OneHeadlessRun(std::int32_t groupSize, std::int32_t contacts, TSendFigures* figures) {
    TProgramFolder program;
    if (!program.Write(groupSize, EveryEighth(contacts))) return false;
    std::unique_ptr<Sink> ownSink;
    UseSink(&ownSink);
    TSettings settings{};
    SetDefaultSettings(&settings);
    TMediaDirectory dir;
    TPressRelease* release = NewReleaseRecord();
    bool ok = LoadSettings(&settings, program.folder.File(Txt(txSettingsFileName))) &&
              LoadDirectoryFile(&dir, program.folder.File(Txt(txDirectoryFileName))) &&
              ReadProjectFile(program.project, release, &dir);
    if (ok) {
        QuietHost host;
        TMailingContext ctx;
        ctx.release = release;
        ctx.settings = &settings;
        ctx.directory = &dir;
        ctx.projectFileName = program.project;
        ctx.host = &host;
        TNetStatus status;
        status.callback = MailingStatusHandler;
        SetMessagePump(nullptr);
        double cpu0 = ProcessCpuSeconds();
        auto t0 = Clock::now();
        NetStartup();
        const TMailingRun run = RunMailing(ctx, &status);
        NetCleanup();
        figures->wall.push_back(SecondsSince(t0));
        figures->cpu.push_back(ProcessCpuSeconds() - cpu0);
        InstallQtMessagePump();
        ok = AllReached(groupSize, contacts, run.SentCount);
    }
    FreeReleaseRecord(release);
    if (!ok) ++figures->failed;
    return ok;
}

void BenchMailingRun() {
    const int runs = Runs(5);
    const std::int32_t contacts = 2000;
    const char* section = SinkPort() > 0 ? "2. Mailing run, real window (smtp-sink)"
                                         : "2. Mailing run, real window (in-bench sink)";
    for (std::int32_t group : {1, 50}) {
        TSendFigures f, headless;
        for (int i = 0; i < runs; ++i) {
            OneSend(group, contacts, &f);
            OneHeadlessRun(group, contacts, &headless);
        }
        std::int32_t messages = (contacts + group - 1) / group;
        std::string what = Fmt("%d contacts in groups of %d (%d messages)", contacts, group, messages);
        if (f.wall.empty()) {
            PrintRow({section, what, "failed", "", "", "", "", ""});
            continue;
        }
        double wall = Median(f.wall);
        PrintRow({section, what + ": wall time", Num(wall, 3) + " s", "", "", "", "", ""});
        PrintRow({section, what + ": cpu time (user + system)", Num(Median(f.cpu), 3) + " s", "", "", "", "", ""});
        PrintRow({section, what + ": messages/s", Num(messages / wall, 0) + " msg/s", "", "", "", "", ""});
        if (headless.wall.empty()) continue;
        double bare = Median(headless.wall);
        PrintRow({section, "  the same run without windows (RunMailing, nothing shown): messages/s",
                  Num(messages / bare, 0) + " msg/s", "", "", "", "", "diagnostic: what the window adds"});
        PrintRow({section, "  the same run without windows: cpu time (user + system)",
                  Num(Median(headless.cpu), 3) + " s", "", "", "", "", "diagnostic"});
    }
}

// The Send command on a server that accepted and stays silent: the progress
// dialog's Cancel is clicked after 5 s and the cancel question answered Yes.
void BenchSilentServer() {
    TProgramFolder program;
    if (!program.Write(1, [](std::int32_t i) { return i < 10; })) return;
    Sink silent(true);
    SmtpPort = silent.Port();
    BenchDialogs dialogs;
    UseDataFolderIn(program.folder.Path());
    TFMain w(nullptr, program.folder.Path());
    if (!ShowAndActivate(w)) return;
    QTimer cancel;
    cancel.setSingleShot(true);
    cancel.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% early
    QObject::connect(&cancel, &QTimer::timeout, [] {
        if (TTFPro* dialog = RunningProgressDialog()) dialog->BCancelClick();
    });
    double cpu0 = ProcessCpuSeconds();
    auto t0 = Clock::now();
    cancel.start(5000);
    w.Promote1Click();
    double wall = std::chrono::duration<double>(dialogs.summaryAt - t0).count();
    double cpu = dialogs.summaryCpu - cpu0;
    w.ProjectModified = false;
    w.ClearModified();
    PrintRow({"3. Waiting on a silent server",
              Fmt("real window, Cancel clicked after 5 s, summary at %s s: cpu (user + system)", Num(wall, 2)),
              Num(cpu, 3) + " s", "", "", "", "", "below 0.1 s"});
}

// The filter above the upper list over a full directory: one keystroke at a
// time, typing a name that a single contact matches and then deleting it
// again (the longest step: every line comes back). Each figure is the
// keystroke's handler plus the event pass that lays the list out and paints it.
void BenchFilter() {
    BenchFolder folder;
    if (!folder.Ok() || !MakeDirectoryFile(folder.File(Txt(txDirectoryFileName)))) return;
    UseDataFolderIn(folder.Path());
    BenchDialogs dialogs;
    TFMain w(nullptr, folder.Path());
    w.Settings.ShowAbout = 0;
    w.resize(1000, 700);
    w.show();
    w.Form()->PageControl1->setCurrentWidget(w.Form()->TabSheet3);
    QApplication::processEvents();
    QLineEdit* edit = w.Form()->EdAEngFilter;
    const QString typed = "outlet number 16379 evening";
    std::vector<double> typing, deleting, typingCpu, deletingCpu;
    // On a loaded machine the slowest wall time is mostly the wait for a
    // core; the thread's own CPU time shows the work a keystroke is.
    auto threadCpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    auto key = [&](int n, std::vector<double>& wall, std::vector<double>& cpu) {
        const double c0 = threadCpuMs();
        auto t0 = Clock::now();
        edit->setText(typed.left(n));
        QApplication::processEvents();
        wall.push_back(SecondsSince(t0) * 1000);
        cpu.push_back(threadCpuMs() - c0);
    };
    for (int run = 0; run < Runs(3); ++run) {
        for (int n = 1; n <= typed.size(); ++n) key(n, typing, typingCpu);
        for (int n = static_cast<int>(typed.size()) - 1; n >= 0; --n) key(n, deleting, deletingCpu);
    }
    const std::string section = Fmt("5. Contact filter, %d contacts, real window", w.Directory->Count());
    edit->clear();
    const double fill = MedianMs(Runs(5), [&] {
        w.FillMediaLists();
        QApplication::processEvents();
    });
    PrintRow({section, "FillMediaLists with tooltips and the filter (shown lists)", Num(fill, 2) + " ms", "", "", "",
              "", "below 10 ms"});
    PrintRow({section, "typing a name letter by letter: median / slowest keystroke",
              Num(Median(typing), 2) + " / " + Num(Percentile(typing, 100), 2) + " ms", "", "", "", "",
              "slowest below 16 ms (a frame at 60 Hz)"});
    PrintRow({section, "deleting it again: median / slowest keystroke",
              Num(Median(deleting), 2) + " / " + Num(Percentile(deleting, 100), 2) + " ms", "", "", "", "",
              "slowest below 16 ms (a frame at 60 Hz)"});
    PrintRow({section, "  the same keystrokes, the window thread's CPU time: slowest typing / deleting",
              Num(Percentile(typingCpu, 100), 2) + " / " + Num(Percentile(deletingCpu, 100), 2) + " ms", "", "", "",
              "", "diagnostic: the work without the waits for a core"});
    w.ProjectModified = false;
    w.ClearModified();
}

// mainNs: when main began; the application object exists.
int StartUp(const std::string& folder, std::uint64_t spawnNs, std::uint64_t mainNs) {
    RestoreBuiltinTexts();
    QApplication::setApplicationName(QString::fromUtf8(Txt(txApplicationTitle)));
    QApplication::setWindowIcon(ToolbarIcon(TToolbarIcon::Send));
    std::uint64_t createNs = MonotonicNs();  // the application is ready
    TFMain w(nullptr, folder);
    std::uint64_t createdNs = MonotonicNs();
    if (!ShowAndActivate(w)) return 1;
    std::uint64_t activatedNs = MonotonicNs();
    long peak = ProcStatusKb("self", "VmHWM:");
    std::int32_t selected = 0;
    CountStates(*w.Directory, &selected, nullptr);
    auto ms = [](std::uint64_t a, std::uint64_t b) { return Num(static_cast<double>(b - a) / 1e6, 2); };
    double fill = MedianMs(Runs(5), [&] { w.FillMediaLists(); });
    std::string line = "@startup\t" + ms(spawnNs, activatedNs) + "\t" + ms(spawnNs, mainNs) + "\t" +
                       ms(mainNs, createNs) + "\t" + ms(createNs, createdNs) + "\t" + ms(createdNs, activatedNs) +
                       "\t" + std::to_string(peak) + "\t" + Num(fill, 2) + "\t" + std::to_string(w.Directory->Count()) +
                       "\t" + std::to_string(selected) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InstallAllocationGuard();
    std::uint64_t mainNs = MonotonicNs();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 4 && std::string(argv[1]) == "startup") {
        std::uint64_t spawnNs = std::strtoull(argv[3], nullptr, 10);
        return StartUp(argv[2], spawnNs ? spawnNs : mainNs, mainNs);
    }
    RestoreBuiltinTexts();
    if (argc >= 2 && std::string(argv[1]) == "filter") {
        BenchFilter();
        return 0;
    }
    BenchMailingRun();
    BenchSilentServer();
    BenchFilter();
    return 0;
}
