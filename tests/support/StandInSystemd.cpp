// The recording stand-ins for systemd's commands.
#include "support/StandInSystemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace zarvo::test {

namespace {

// Writes the call's words, then acts as the program would. $D is the
// stand-ins' folder.
constexpr char kRecord[] =
    "n=$(cat \"$D/count\" 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > \"$D/count\"\n"
    "printf '%s\\0' \"${0##*/}\" \"$@\" > \"$D/call.$n\"\n";

// "--unit=job" makes units/job.timer with the state "waiting" in it. The loop stops at "--", so
// the words of the command to run are not taken for options. kRecord runs before this, so a
// refused call is recorded too.
constexpr char kSystemdRun[] =
    "if [ -e \"$D/refuse\" ]; then cat \"$D/refuse\" >&2; exit 1; fi\n"
    "for a in \"$@\"; do case \"$a\" in --unit=*) echo waiting > \"$D/units/${a#--unit=}.timer\";; --) break;; esac; done\n"
    "echo \"Running timer as unit: x.timer\"\n";

// The words are found by position: the verb is the second argument, the unit the sixth for show
// and the fourth for stop. A caller that adds or drops an option before the unit needs a change
// here.
constexpr char kSystemctl[] =
    "if [ -e \"$D/no-manager\" ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi\n"
    "case \"$2\" in\n"
    "  show-environment) echo HOME=/nowhere ;;\n"
    "  show) if [ -e \"$D/units/$6\" ]; then cat \"$D/units/$6\"; else echo dead; fi ;;\n"
    "  stop) rm -f \"$D/units/$4\" ;;\n"
    "esac\n";

// The folder stands in single quotes in the script, so its path must not contain one.
void WriteScript(const std::string& path, const std::string& folder, const char* body) {
    WriteFileBytes(path, "#!/bin/sh\nD='" + folder + "'\n" + kRecord + body);
    chmod(path.c_str(), 0755);
}

std::string Path(const TempDir& dir) {
    const char* old = std::getenv("PATH");
    return dir.File("bin") + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace

std::vector<std::string> AsTheManagerRunsIt(const std::vector<std::string>& systemdRun) {
    std::vector<std::string> command;
    auto dashes = std::find(systemdRun.begin(), systemdRun.end(), "--");
    EXPECT_NE(dashes, systemdRun.end());
    // EXPECT_NE does not end the function, so a call without "--" has to be handled here: it gives
    // an empty command.
    for (auto w = dashes == systemdRun.end() ? dashes : dashes + 1; w != systemdRun.end(); ++w) {
        std::string word;
        for (std::size_t i = 0; i < w->size(); ++i) {
            if ((*w)[i] == '$') {
                EXPECT_EQ(w->substr(i, 2), "$$") << *w;
                // Steps to the second "$", which is then added below: "a$$b" becomes "a$b". With a
                // lone "$" at the end, i reaches the word's size and nothing is added.
                ++i;
            }
            if (i < w->size()) word += (*w)[i];
        }
        command.push_back(word);
    }
    return command;
}

// path_ is built from dir_, so dir_ must stay declared before it in the class. At the end path_
// goes first, before the folder it names.
StandInSystemd::StandInSystemd() : path_("PATH", Path(dir_)) {
    std::filesystem::create_directory(dir_.File("bin"));
    std::filesystem::create_directory(dir_.File("units"));
    WriteScript(dir_.File("bin/systemd-run"), dir_.Path(), kSystemdRun);
    WriteScript(dir_.File("bin/systemctl"), dir_.Path(), kSystemctl);
}

void StandInSystemd::WithoutUserManager() {
    // Each script looks for its own file: systemctl for no-manager, systemd-run for refuse.
    WriteFileBytes(dir_.File("no-manager"), "");
    WriteFileBytes(dir_.File("refuse"), "Failed to connect to bus: No medium found\n");
}

void StandInSystemd::Refuse(const std::string& words) {
    WriteFileBytes(dir_.File("refuse"), words);
}

void StandInSystemd::ElapseTimers() {
    // As systemd keeps them: loaded and "active", in the sub-state "elapsed".
    for (const auto& unit : std::filesystem::directory_iterator(dir_.File("units")))
        WriteFileBytes(unit.path().string(), "elapsed\n");
}

std::vector<std::vector<std::string>> StandInSystemd::Calls() const {
    std::vector<std::vector<std::string>> calls;
    // The scripts raise the count before using it, so the first call is call.1.
    for (int n = 1; FileExists(dir_.File("call." + std::to_string(n))); ++n) {
        const std::string bytes = ReadFileBytes(dir_.File("call." + std::to_string(n)));
        std::vector<std::string> words;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = bytes.find('\0', at);
            // Each word, the last included, ends with a NUL, so one is found every time and an
            // empty argument comes back as an empty word.
            words.push_back(bytes.substr(at, end - at));
            at = end + 1;
        }
        calls.push_back(words);
    }
    return calls;
}

std::vector<std::vector<std::string>> StandInSystemd::CallsOf(const std::string& program) const {
    std::vector<std::vector<std::string>> calls;
    for (auto& c : Calls())
        if (!c.empty() && c[0] == program) calls.push_back(c);
    return calls;
}

}  // namespace zarvo::test
