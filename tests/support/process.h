#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// What a finished child process left behind.
struct RunResult {
    std::string out;  // everything it wrote to standard output
    std::string err;  // everything it wrote to standard error
    int status = -1;  // exit status, or 128 + signal number when a signal ended it
};

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (a path) with the given arguments, environment changes and standard input,
// and waits for it. The variables RHP_O, RHP_D, RHP_Q and CBP_THREADS are removed unless
// env names them, so the caller's shell cannot change a test's outcome.
RunResult RunProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& input = {});

// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file (empty when it cannot be read).
std::string ReadFileBytes(const std::string& path);
