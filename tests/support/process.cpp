/*
 * Runs child programs for the tests and provides the temporary directories, size-limited mounts
 * and text helpers around them. RunProgram prepares the environment and pipes, forks, and then
 * polls in the parent until both outputs have closed, after which it reaps the child. One deadline
 * covers both phases, and a pending signal can be sent in either. TempDir and SmallDisk tie a
 * directory and a mount to an object's lifetime; a SmallDisk mounted inside a TempDir has to go
 * first, since a mount point cannot be removed.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> childEnvironment(const EnvChanges& env)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Erased before the caller's changes are applied, so that a test can still set these variables
    // itself.
    for (const char* name : {"RHP_O", "RHP_D", "RHP_Q", "CBP_THREADS"}) vars.erase(name);
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                     const RunOptions& options)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");

    // These strings own the memory that envp points into, so they have to live until execve.
    // Building them before the fork leaves the child no allocation to do.
    std::vector<std::string> envStrings = childEnvironment(env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The caller's descriptors first, as they may sit at 0 or 1 themselves.
        if (options.input >= 0) dup2(options.input, 0);
        if (options.output >= 0) dup2(options.output, 1);
        if (options.input == kPiped) dup2(in[0], 0);
        if (options.output == kPiped) dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must not keep in[1]: while it held a write end of its own input pipe, it would
        // never see end of file there.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (options.input == kClosed) close(0);
        if (options.output == kClosed) close(1);
        // The runner ignores SIGPIPE for itself; the child starts as a shell would start it.
        signal(SIGPIPE, SIG_DFL);
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (const auto& [resource, value] : options.limits) {
            const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            // _exit leaves without running the exit handlers or flushing the stdio buffers
            // inherited from the test process. Status 126 means a limit could not be set, 127 that
            // execve failed.
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent gives up the child's ends, as an open write end here would keep the reads below
    // from ever reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed standard input and drain both outputs together so that no pipe fills up.
    signal(SIGPIPE, SIG_IGN);
    RunResult result;
    size_t written = 0;
    int inFd = in[1];
    // With nothing to feed, closing the write end at once gives a piped child an immediate end of
    // file.
    if (input.empty() || options.input != kPiped) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.time_limit);
    bool signalDue = options.signal != 0 && options.signal_when;
    // Runs only while the child has not been reaped, so pid cannot yet belong to another process.
    const auto signalWhenDue = [&] {
        if (signalDue && options.signal_when()) {
            kill(pid, options.signal);
            signalDue = false;
        }
    };
    // When standard output goes to a descriptor or is closed, no one holds out[1] once the child
    // has execed, so that stream ends at once and result.out stays empty.
    while (outOpen || errOpen) {
        signalWhenDue();
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // One millisecond while a signal is pending, so that its condition is asked again soon;
        // otherwise the time left, capped at 2^30 ms to fit poll's int.
        const long long wait = signalDue ? 1 : std::min<long long>(left.count(), 1 << 30);
        const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), wait)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // With SIGPIPE ignored, a child that stopped reading shows up as a failed write,
                // which ends the feeding but not the run.
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            // poll reports a hang-up without being asked for it, so a closed stream also gets
            // here; read then returns 0 and the stream is marked as ended.
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
            } else {
                if (fds[i].fd == out[0]) outOpen = false; else errOpen = false;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);

    // The outputs may close before the child ends (it closed them itself): the wait is
    // bounded by the same deadline.
    int status = 0;
    for (;;) {
        // Polls without blocking until the deadline. After a SIGKILL, which a child cannot catch,
        // the wait blocks until the child is reaped.
        const pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
        } else if (done == 0) {
            signalWhenDue();
            usleep(1000);
        }
    }
    // A child ended by SIGKILL (9), for example, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ADD_FAILURE is not fatal, so the caller still receives the output captured before the kill.
    if (result.timed_out)
        ADD_FAILURE() << argv[0] << " still ran after " << options.time_limit << " s and was killed";
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "cbtest.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern is a writable string and
    // afterwards holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overloads keep the destructor from throwing. Owner rights are added back
    // first, in case a test took them off the directory.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const std::string& dir, long long bytes) : dir_(dir)
{
    const std::string size = "size=" + std::to_string(bytes);
    // A refused mount leaves mounted_ false, and the destructor then unmounts nothing.
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH takes the mount out of the tree even while a file on it is still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    // Inner empty parts are kept: "a,,b" gives "a", "" and "b", while an empty text gives no
    // parts.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}
