// A program started by a test or a benchmark, from its start to its reaped end.
//
// Every program a test starts goes through this one class, so that a cross
// build puts its emulator in front in one place (launch.h), and so that no
// child outlives the test: it is stopped by its pid, and at the latest its
// destructor stops and reaps it.
// SPDX-License-Identifier: MIT
#pragma once

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace qen_test
{

class ChildProcess
{
  public:
    // Where standard error goes: through a pipe, read along with standard
    // output; or into a file, for a child that logs more than a pipe holds
    // while the test talks to it and reads nothing.
    enum class Errors { Pipe, File };

    // Deadlines in ms, before the build's time scale stretches them.
    static constexpr int kLineMs = 10000; // a line of output
    static constexpr int kEndMs = 20000;  // the end of a run
    static constexpr int kStopMs = 10000; // the end after SIGTERM
    static constexpr int kLastMs = 5000;  // the destructor's SIGTERM, then SIGKILL

    // The status of a program that did not end in time (it is then killed).
    static constexpr int kNoStatus = -1;
    // A program ended by a signal has this plus the signal as its status.
    static constexpr int kSignalBase = 128;
    // A program that could not be executed ends with this status.
    static constexpr int kExecFailed = 127;

    ChildProcess() = default;
    ~ChildProcess() { release(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (argv[0] is the program's path) with standard output
    // through a pipe; standard input stays the test's own. One program per
    // object.
    bool start(const std::vector<std::string>& argv, Errors errors = Errors::Pipe)
    {
        if (pid_ > 0)
            return false;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        int err[2] = {-1, -1};
        const bool opened = errors == Errors::Pipe ? pipe2(err, O_CLOEXEC) == 0 : openErrFile(err);
        if (!opened || !launch(argv, out[1], err[1])) {
            closeAll({out[0], out[1], err[0], err[1]});
            return false;
        }
        closeAll({out[1], err[1]});
        outFd_ = out[0];
        (errors == Errors::Pipe ? errFd_ : errFile_) = err[0];
        return true;
    }

    // Standard output and error both on one terminal of rows x cols, as in an
    // interactive session; what the program writes there is out().
    bool startOnTerminal(const std::vector<std::string>& argv, int rows, int cols)
    {
        if (pid_ > 0)
            return false;
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            closeAll({master});
            return false;
        }
        const char* name = ptsname(master);
        const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0) {
            closeAll({master});
            return false;
        }
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(slave, TIOCSWINSZ, &ws);
        const bool started = launch(argv, slave, slave);
        closeAll({slave});
        if (!started) {
            closeAll({master});
            return false;
        }
        outFd_ = master;
        return true;
    }

    // The next line of standard output, without its newline; false when none
    // came before the deadline (or the program closed its output).
    bool readLine(std::string* line, int timeoutMs = kLineMs)
    {
        const clock::time_point deadline = deadlineIn(timeoutMs);
        for (;;) {
            const size_t nl = out_.find('\n', lineStart_);
            if (nl != std::string::npos) {
                *line = out_.substr(lineStart_, nl - lineStart_);
                lineStart_ = nl + 1;
                return true;
            }
            if (!pump(deadline))
                return false;
        }
    }

    // Waits for the end, collecting output (until every holder of the pipes,
    // children of the program included, has closed them); the exit status,
    // kSignalBase + the signal, or kNoStatus when the program did not end in
    // time (it is then killed).
    int wait(int timeoutMs = kEndMs)
    {
        const clock::time_point deadline = deadlineIn(timeoutMs);
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!pump(deadline))
                break;
        }
        return reap(deadline);
    }

    // Sends a signal to the program by its pid; false once it has been reaped,
    // when its pid may belong to another process.
    bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

    // SIGTERM by pid, then the exit status as wait() gives it.
    int terminate(int timeoutMs = kStopMs)
    {
        signal(SIGTERM);
        return wait(timeoutMs);
    }

    // Whether the program still runs; one that has ended is reaped here, and
    // wait() then gives its status.
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR))
            return true;
        if (r == pid_) {
            ended(status);
        } else { // no longer ours to wait for: gone, its status unknown
            pid_ = -1;
            status_ = kNoStatus;
        }
        return false;
    }

    // A field of the running program's /proc/PID/status in kB ("VmRSS",
    // "VmHWM" for its peak), or -1 when it is not there.
    long statusKb(const std::string& field) const
    {
        if (pid_ <= 0)
            return -1;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(field + ":", 0) == 0)
                return std::stol(l.substr(field.size() + 1));
        }
        return -1;
    }

    // Everything the program wrote to standard output so far, lines taken by
    // readLine() included.
    const std::string& out() const { return out_; }
    // Everything it wrote to standard error so far that reached this side.
    const std::string& err() const
    {
        topUpFromFile();
        return err_;
    }
    // -1 before the start and once the program has been reaped.
    pid_t pid() const { return pid_; }

  private:
    using clock = std::chrono::steady_clock;

    static clock::time_point deadlineIn(int timeoutMs)
    {
        return clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    }

    static void closeAll(std::initializer_list<int> fds)
    {
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // An unlinked temporary file; the child writes through a descriptor of
    // its own and this side reads the file by position.
    static bool openErrFile(int ends[2])
    {
        char path[] = "/tmp/qen-test-stderr-XXXXXX";
        const int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0)
            return false;
        unlink(path);
        ends[0] = fd;
        ends[1] = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return ends[1] >= 0;
    }

    // Starts argv with its standard output and error on these descriptors.
    // The child only duplicates descriptors and executes: it may be forked
    // from a test with threads, where nothing else is safe before exec.
    bool launch(const std::vector<std::string>& argv, int outFd, int errFd)
    {
        const Launch program(argv);
        const pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            program.exec();
            _exit(kExecFailed);
        }
        pid_ = pid;
        status_ = kNoStatus;
        return true;
    }

    // Reads whatever is available until the deadline; false on timeout or
    // when every pipe is closed.
    bool pump(clock::time_point deadline)
    {
        pollfd fds[2];
        nfds_t n = 0;
        if (outFd_ >= 0)
            fds[n++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0)
            fds[n++] = {errFd_, POLLIN, 0};
        if (n == 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        const int ready = poll(fds, n, int(left));
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents != 0)
                take(fds[i].fd);
        }
        return true;
    }

    // One read from a pipe or the terminal; at its end (a terminal reports
    // EIO once the program's side is closed) the descriptor is closed.
    void take(int fd)
    {
        const bool isOut = fd == outFd_;
        char buf[4096];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            (isOut ? out_ : err_).append(buf, size_t(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }

    void topUpFromFile() const
    {
        if (errFile_ < 0)
            return;
        char buf[4096];
        ssize_t got;
        while ((got = pread(errFile_, buf, sizeof buf, off_t(err_.size()))) > 0)
            err_.append(buf, size_t(got));
    }

    int reap(clock::time_point deadline)
    {
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended(status);
                break;
            }
            if (clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                status_ = kNoStatus;
                break;
            }
            // Only reached while the program is exiting after closing its pipes.
            poll(nullptr, 0, 2);
        }
        return status_;
    }

    void ended(int status)
    {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);
    }

    void release()
    {
        if (pid_ > 0)
            terminate(kLastMs);
        closeAll({outFd_, errFd_, errFile_});
        outFd_ = errFd_ = errFile_ = -1;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int errFile_ = -1;
    int status_ = kNoStatus;
    std::string out_;
    mutable std::string err_;
    size_t lineStart_ = 0;
};

} // namespace qen_test
