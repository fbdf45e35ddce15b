#pragma once

#include <signal.h>

// Files a run is still writing. Such a file must not outlive the run half written: an
// interrupt or a fatal error removes every one of them before the process ends.

// Sets up, once at the start of main, how the process meets the outside world's faults: a
// closed pipe or a file-size limit becomes a failed write that the program reports (rather
// than a silent death part way through), and SIGINT, SIGTERM or SIGHUP remove every
// unfinished file and end the process with status 128 + the signal.
void ProtectOutputs();

// Registers path as unfinished while the object lives. path must stay valid and unchanged
// until then. The registration takes no lock and allocates nothing, so a signal handler on
// any thread can read it. From the registration until Created (or the end of the object)
// the file is being created: an end that begins meanwhile waits for the create, so that it
// removes the file rather than finding no file yet; the thread takes no interrupt then.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const char* path);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

    // The create has been tried, whether or not it made the file.
    void Created();

private:
    int slot_;
    bool creating_ = true;
    sigset_t interrupts_;  // the thread's signal mask before the registration
};

// Removes every unfinished file, for good: a file registered or given up afterwards waits
// for the process to end. Safe inside a signal handler; the process must end right after.
void RemoveUnfinishedFiles();
