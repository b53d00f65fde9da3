// Running another program as an argument list: no shell ever sees the words,
// so no character in them can change what runs.
#pragma once

#include <string>
#include <vector>

namespace zarvo {

struct TCommandResult {
    bool started = false;  // false: the program was not found or could not start
    int error = 0;         // then why (an errno value)
    int exitCode = -1;     // -1 when it did not exit normally
    std::string output;    // standard output and error together
};

// Starts argv[0] (searched on PATH when it has no slash) with the rest as its
// arguments, standard input from /dev/null, and waits for it to end.
TCommandResult RunCommand(const std::vector<std::string>& argv);

}  // namespace zarvo
