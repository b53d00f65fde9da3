/*
 * Gives tests a temporary folder, whole-file reads and writes, and a way to run a program and
 * collect its output. RunProgram sends the child's output to files and reads them back with
 * ReadFileBytes after the child has ended, so no pipe can fill up. Failures show in different
 * ways: a folder that cannot be made or a file that cannot be opened for writing throws, a file
 * that cannot be read comes back empty, and a program that cannot be started leaves the status at
 * -1.
 */
#include "TestSupport.h"

#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zarvo::test {

TempDir::TempDir() {
    std::string tmpl = "/tmp/zarvo-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights off the folder, and then its entries could not be
    // removed. The error code keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string NoonZone() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // At 09:30 UTC this gives 3, hence "ZZZ-3". At 22:10 it gives 14, which the next line turns
    // into -10, hence "ZZZ+10"; both clocks show 12.
    int east = (12 - static_cast<int>(now / 3600 % 24) + 24) % 24;
    if (east > 12) east -= 24;
    // POSIX counts the offset westward: "ZZZ-3" is three hours east of UTC.
    return std::string("ZZZ") + (east > 0 ? "-" : "+") + std::to_string(east > 0 ? east : -east);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Only a CR directly before an LF is dropped; a lone CR stays, also at the end of the text.
std::string LfLines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

ProgramRun RunProgram(const TempDir& tmp, const std::vector<std::string>& args, const std::string& inPath,
                      const std::vector<std::string>& env, std::string outPath) {
    if (outPath.empty()) outPath = tmp.File("stdout.txt");
    const std::string errPath = tmp.File("stderr.txt");
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so a TZ=UTC in env replaces the inherited TZ but leaves TZDIR
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; });
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> argv, envp;
    // The pointers lead into args and environment, so neither may change before the spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ProgramRun run;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return run;
    int ws = 0;
    // Waits again when a signal interrupts the call.
    while (waitpid(pid, &ws, 0) < 0) {
    }
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    // Output sent elsewhere is not read back: a device such as /dev/full would never come to an
    // end.
    if (outPath.rfind(tmp.Path(), 0) == 0) run.out = ReadFileBytes(outPath);
    run.err = ReadFileBytes(errPath);
    return run;
}

}  // namespace zarvo::test
