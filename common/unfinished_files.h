#pragma once

// Files a run is still writing. Such a file must not outlive the run half written: an
// interrupt or a fatal error removes every one of them before the process ends.

// Sets up, once at the start of main, how the process meets the outside world's faults: a
// closed pipe or a file-size limit becomes a failed write that the program reports (rather
// than a silent death part way through), and SIGINT, SIGTERM or SIGHUP remove every
// unfinished file and end the process with status 128 + the signal.
void ProtectOutputs();

// Registers path as unfinished while the object lives. path must stay valid and unchanged
// until then. The registration takes no lock and allocates nothing, so a signal handler on
// any thread can read it.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const char* path);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

private:
    int slot_;
};

// Removes every unfinished file, for good: a file registered or given up afterwards waits
// for the process to end. Safe inside a signal handler; the process must end right after.
void RemoveUnfinishedFiles();
