// Timings of the program's binary files: loading a full media directory,
// writing and reading a full project. Prints the median of several runs of
// each case as rows of the benchmark table.
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "base/Shell.h"

using namespace zarvo;
using namespace zarvo::bench;

namespace {

const char* const kSection = "5. Files";

void Report(const std::string& what, double ms, int runs) {
    PrintRow({kSection, what, Num(ms, ms < 1 ? 3 : 2) + " ms", "", "", "", "", Fmt("median of %d", runs)});
}

bool BenchDirectoryLoad(const BenchFolder& folder, int runs) {
    struct Case {
        const char* what;
        int textBytes;
    } cases[] = {
        {"load the directory: 16380 contacts, usual texts", 0},
        {"load the directory: 16380 contacts, every text 254 bytes", 254},
    };
    for (const Case& c : cases) {
        std::string path = folder.File("ZVR.DAT");
        if (!MakeDirectoryFile(path, c.textBytes)) {
            std::fputs("cannot write the directory file\n", stderr);
            return false;
        }
        std::int32_t loaded = 0;
        double ms = MedianMs(runs, [&] {
            TMediaDirectory dir;
            LoadDirectoryFile(&dir, path);
            loaded = dir.Count();
        });
        if (loaded != kMaxListEntries) {
            std::fputs(Fmt("loaded %d contacts instead of %d\n", loaded, kMaxListEntries).c_str(), stderr);
            return false;
        }
        Report(c.what, ms, runs);
    }

    // The entry list alone: 16380 additions with the directory's own growth step.
    static int entry;
    Report("pointer list: 16380 additions (start 10, step 5)", MedianMs(runs, [] {
               TPointerList* list = CreatePointerList(10, 5, nullptr);
               for (std::int32_t i = 0; i < kMaxListEntries; ++i) PointerListAdd(list, &entry);
               FreePointerList(list);
           }), runs);
    return true;
}

// A full project: every slot at its longest and 6000 recipients, written (with
// the sync that makes the save safe) and read back.
bool BenchProjectFile(const BenchFolder& folder, int runs) {
    TPressRelease* r = NewFullRelease();
    const std::string path = folder.File("full.zpr");
    bool ok = true;
    Report("write a full project (6000 recipients)",
           MedianMs(runs, [&] { ok = WriteProjectFile(path, r, nullptr) && ok; }), runs);
    TPressRelease* back = NewReleaseRecord();
    Report("read a full project (6000 recipients)",
           MedianMs(runs, [&] { ok = ReadProjectFile(path, back, nullptr) && ok; }), runs);
    ok = ok && back->Selection.Count == kMaxSelection;
    FreeReleaseRecord(back);
    FreeReleaseRecord(r);
    if (!ok) std::fputs("the full project did not go through its file whole\n", stderr);
    return ok;
}

}  // namespace

int main() {
    InstallAllocationGuard();
    BenchFolder folder;
    if (!folder.Ok()) {
        std::fputs("cannot make a temporary folder\n", stderr);
        return 1;
    }
    const int runs = Runs(15);
    bool ok = BenchDirectoryLoad(folder, runs);
    ok = BenchProjectFile(folder, runs) && ok;
    return ok ? 0 : 1;
}
