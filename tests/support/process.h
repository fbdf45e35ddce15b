#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a finished child process left behind.
struct RunResult {
    std::string out;  // everything it wrote to standard output
    std::string err;  // everything it wrote to standard error
    int status = -1;  // exit status, or 128 + signal number when a signal ended it
    bool timed_out = false;  // the time limit ran out and the runner killed the child
};

// Values of RunOptions::input and RunOptions::output other than a descriptor.
constexpr int kPiped = -1;   // the runner's own pipe: input from the input text, output captured
constexpr int kClosed = -2;  // the child starts with that stream closed

// How a child is run: where its standard input comes from and its standard output goes
// (a descriptor of the caller's, which the caller keeps and closes), and how long it may take
// before the runner kills it and fails the test.
struct RunOptions {
    int input = kPiped;
    int output = kPiped;
    double time_limit = 120;  // seconds
    long long file_size_limit = -1;  // bytes the child may write into any file (ulimit -f); -1 for none
    // Sent once to the child as soon as signal_when() holds, which the runner asks about
    // every millisecond while the child runs: an interrupt at a moment the test chooses.
    int signal = 0;
    std::function<bool()> signal_when;
    // Resource limits the child starts under (setrlimit's resource, and the value for both
    // its soft and hard limit), as a shell's ulimit would set them.
    std::vector<std::pair<int, unsigned long long>> limits;
};

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (a path) with the given arguments, environment changes and standard input,
// and waits for it, at most options.time_limit seconds: a child still running then is
// killed with SIGKILL, the result says so, and the calling test fails, so that a hang
// cannot stall the suite. The variables RHP_O, RHP_D, RHP_Q and CBP_THREADS are removed
// unless env names them, so the caller's shell cannot change a test's outcome.
RunResult RunProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& input = {}, const RunOptions& options = {});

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

// A file system of its own at dir (an existing empty directory) that holds at most bytes
// bytes, unmounted when the object goes: a full disk for a test. Only root may mount one;
// elsewhere mounted() is false and the test skips that case.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, long long bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// The whole content of a file (empty when it cannot be read).
std::string ReadFileBytes(const std::string& path);

// The parts of text between separators (a separator at the very end adds no empty part).
std::vector<std::string> Split(const std::string& text, char separator);
