// Small fixtures shared by the tests: a temporary folder and whole-file I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "project/ReleaseRecord.h"

namespace zarvo::test {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> List() const;

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string ReadFileBytes(const std::string& path);

// The time zone of a test about the local day (POSIX "ZZZ-3"): one whose
// clock shows about noon now, so that the date cannot change under the test.
// Set it with ScopedEnv("TZ", ...) and tzset(), and tzset() again after.
std::string NoonZone();

// The text with every CR LF made LF, as a mail reader's lines compare.
std::string LfLines(const std::string& text);

struct ProgramRun {
    int status = -1;  // exit status, or -1 when the program did not start or exit normally
    std::string out, err;
};
// Runs a program without a shell (found on PATH when it names no folder) and
// waits for it: standard input from inPath (empty: /dev/null), output and
// errors through files in tmp (output to outPath instead when given; read
// back only when it lies in tmp), env added to the environment.
ProgramRun RunProgram(const TempDir& tmp, const std::vector<std::string>& args, const std::string& inPath = "",
                      const std::vector<std::string>& env = {}, std::string outPath = "");
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// A door a server's thread waits at until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    // False when the door stayed shut so long (a guard against a hang only).
    bool WaitFor(int ms) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A release record that frees itself.
struct RecordDeleter {
    void operator()(TPressRelease* r) const { FreeReleaseRecord(r); }
};
using Record = std::unique_ptr<TPressRelease, RecordDeleter>;
inline Record NewRecord() { return Record(NewReleaseRecord()); }

}  // namespace zarvo::test
