// The table of files being written, read by the interrupt handler and by the fatal exit.
// A signal can arrive on any thread at any moment, so the table is a fixed set of atomic
// slots: registering and giving up a file take no lock and allocate nothing, and the
// handler only reads the slots, waits for creates under way and calls unlink and _exit.
#include "unfinished_files.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Files written at the same moment: corvane-find's storing threads and main's own table or
// picture, a few at most. Should all be taken, a writer waits for one to come free.
constexpr int kSlots = 16;

// A slot is free, held by a writer that is creating its file, or holds a file that exists
// (or whose create failed and is being given up).
enum : int { kFree, kCreating, kHeld };
struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<const char*> path{nullptr};
};
Slot slots[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The slot this thread is creating a file in, for an end that this very thread begins.
thread_local int creatingHere = -1;

// Set once the process has begun to end by an interrupt or a fatal error. A writer that
// gives up its file then never returns, so its name stays valid while the end, which may
// already have read the pointer, unlinks it. Both sides use sequentially consistent order:
// either the end sees the slot taken, or the writer sees the flag.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How long an end waits for a create under way: a file system that hangs must not hang the
// end with it.
constexpr long kMostCreateWaitNs = 1000000000L;

void waitForTheEnd()
{
    for (;;) pause();
}

long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Waits while another thread is creating the file of slot k.
void waitForCreate(int k)
{
    if (k == creatingHere) return;
    const long until = nowNs() + kMostCreateWaitNs;
    while (slots[k].state.load() == kCreating && nowNs() < until) sched_yield();
}

sigset_t interruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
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
    // An interrupt handled on this thread while it creates would wait for itself.
    const sigset_t interrupts = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &interrupts, &interrupts_);
    if (ending.load()) waitForTheEnd();
    for (;;) {
        for (int k = 0; k < kSlots; ++k) {
            int free = kFree;
            if (slots[k].state.compare_exchange_strong(free, kCreating)) {
                slot_ = k;
                creatingHere = k;
                slots[k].path.store(path);
                // Looked at again once registered: an end that began between the first look
                // and the registration may have passed this slot already, and the caller
                // must not create a file that nothing would remove.
                if (ending.load()) {
                    slots[k].state.store(kHeld);
                    waitForTheEnd();
                }
                return;
            }
        }
        std::this_thread::yield();
    }
}

void UnfinishedFile::Created()
{
    if (!creating_) return;
    creating_ = false;
    creatingHere = -1;
    slots[slot_].state.store(kHeld);
    pthread_sigmask(SIG_SETMASK, &interrupts_, nullptr);
}

UnfinishedFile::~UnfinishedFile()
{
    Created();
    slots[slot_].path.store(nullptr);
    slots[slot_].state.store(kFree);
    if (ending.load()) waitForTheEnd();
}

void RemoveUnfinishedFiles()
{
    ending.store(true);
    for (int k = 0; k < kSlots; ++k) {
        waitForCreate(k);
        if (const char* path = slots[k].path.load()) unlink(path);
    }
}
