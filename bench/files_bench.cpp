// Timings of the program's binary files: loading a full media directory,
// writing and reading a full project.
// Prints the median of several runs of each case.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Shell.h"
#include "app/TextFormat.h"
#include "media/MediaDirectory.h"
#include "project/ProjectFile.h"

using namespace zarvo;

namespace {

constexpr int kRuns = 15;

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
    bool Ok() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

double MedianMs(const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void Report(const char* what, double ms) {
    std::fputs(Fmt("%s: %s ms (median of %d runs)\n", what, std::to_string(ms), kRuns).c_str(), stdout);
}

// A directory file of kMaxListEntries contacts; textBytes 0 gives texts of a
// usual length, otherwise every text has that many bytes.
bool MakeDirectoryFile(const std::string& path, int textBytes) {
    TMediaDirectory dir;
    for (std::int32_t i = 0; i < kMaxListEntries; ++i) {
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

bool BenchDirectoryLoad(const BenchFolder& folder) {
    struct Case {
        const char* what;
        int textBytes;
    } cases[] = {
        {"load 16380 contacts, usual texts", 0},
        {"load 16380 contacts, every text 254 bytes", 254},
    };
    for (const Case& c : cases) {
        std::string path = folder.File("ZVR.DAT");
        if (!MakeDirectoryFile(path, c.textBytes)) {
            std::fputs("cannot write the directory file\n", stderr);
            return false;
        }
        std::int32_t loaded = 0;
        double ms = MedianMs([&] {
            TMediaDirectory dir;
            LoadDirectoryFile(&dir, path);
            loaded = dir.Count();
        });
        if (loaded != kMaxListEntries) {
            std::fputs(Fmt("loaded %d contacts instead of %d\n", loaded, kMaxListEntries).c_str(), stderr);
            return false;
        }
        Report(c.what, ms);
    }

    // The entry list alone: 16380 additions with the directory's own growth step.
    static int entry;
    Report("pointer list: 16380 additions (start 10, step 5)", MedianMs([] {
               TPointerList* list = CreatePointerList(10, 5, nullptr);
               for (std::int32_t i = 0; i < kMaxListEntries; ++i) PointerListAdd(list, &entry);
               FreePointerList(list);
           }));
    return true;
}

}  // namespace

// A full project: every slot at its longest and 6000 recipients, written (with
// the sync that makes the save safe) and read back.
bool BenchProjectFile(const BenchFolder& folder) {
    TPressRelease* r = NewReleaseRecord();
    for (char* slot : {r->ContactName, r->ContactCompany, r->ContactAddress, r->ContactCity, r->ContactState,
                       r->ContactZip, r->ContactCountry, r->ContactEmail, r->ContactPhone, r->ContactFax,
                       r->ReleaseDate, r->Subject, r->Headline}) {
        std::fill(slot, slot + kTextSlot - 1, 'x');
        slot[kTextSlot - 1] = '\0';
    }
    std::fill(r->ContactWeb, r->ContactWeb + kWebSlot - 1, 'w');
    std::fill(r->ReleaseText, r->ReleaseText + kReleaseTextSlot - 1, 't');
    r->Selection.Count = kMaxSelection;
    for (int i = 0; i < kMaxSelection; ++i) {
        r->Selection.Ids[i] = i;
        r->Selection.States[i] = rsSelected;
    }
    const std::string path = folder.File("full.zpr");
    bool ok = true;
    Report("write a full project (6000 recipients)", MedianMs([&] { ok = WriteProjectFile(path, r, nullptr) && ok; }));
    TPressRelease* back = NewReleaseRecord();
    Report("read a full project (6000 recipients)", MedianMs([&] { ok = ReadProjectFile(path, back, nullptr) && ok; }));
    ok = ok && back->Selection.Count == kMaxSelection;
    FreeReleaseRecord(back);
    FreeReleaseRecord(r);
    return ok;
}

int main() {
    InstallAllocationGuard();
    BenchFolder folder;
    if (!folder.Ok()) {
        std::fputs("cannot make a temporary folder\n", stderr);
        return 1;
    }
    bool ok = BenchDirectoryLoad(folder);

    ok = BenchProjectFile(folder) && ok;

    return ok ? 0 : 1;
}
