// The table of files being written, read by the interrupt handler and by the fatal exit.
// A signal can arrive on any thread at any moment, so the table is a fixed set of atomic
// pointers: registering and giving up a file take no lock and allocate nothing, and the
// handler only reads the pointers and calls unlink and _exit.
#include "unfinished_files.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Files written at the same moment: corvane-find's storing thread and main's own table or
// picture, a few at most. Should all be taken, a writer waits for one to come free.
constexpr int kSlots = 16;
std::atomic<const char*> slots[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Set once the process has begun to end by an interrupt or a fatal error. A writer that
// gives up its file then never returns, so its name stays valid while the handler, which
// may already have read the pointer, unlinks it. Both sides use sequentially consistent
// order: either the handler sees the slot empty, or the writer sees the flag.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void waitForTheEnd()
{
    for (;;) pause();
}

extern "C" void endByInterrupt(int signal)
{
    RemoveUnfinishedFiles();
    // The system call itself, which _exit makes: the handler may run on any thread, and the
    // address sanitizer, told of a function that does not return, warns on standard error
    // where that thread's stack is not the one it knows (a thread starting or ending).
    syscall(SYS_exit_group, 128 + signal);
    _exit(128 + signal);
}

}  // namespace

void ProtectOutputs()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = endByInterrupt;
    sigfillset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // An interrupt the shell told the program to ignore (a background job) stays ignored.
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

UnfinishedFile::UnfinishedFile(const char* path) : slot_(-1)
{
    if (ending.load()) waitForTheEnd();
    for (;;) {
        for (int k = 0; k < kSlots; ++k) {
            const char* empty = nullptr;
            if (slots[k].compare_exchange_strong(empty, path)) {
                slot_ = k;
                // Looked at again once registered: an end that began between the first look
                // and the registration may have passed this slot already, and the caller
                // must not create a file that nothing would remove.
                if (ending.load()) waitForTheEnd();
                return;
            }
        }
        std::this_thread::yield();
    }
}

UnfinishedFile::~UnfinishedFile()
{
    slots[slot_].store(nullptr);
    if (ending.load()) waitForTheEnd();
}

void RemoveUnfinishedFiles()
{
    ending.store(true);
    for (std::atomic<const char*>& slot : slots)
        if (const char* path = slot.load()) unlink(path);
}
