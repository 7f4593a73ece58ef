// A program started by a test: its standard output and error are collected
// through pipes, it is waited for with a deadline and stopped by its pid.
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

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

class Process
{
  public:
    Process() = default;
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool start(const std::vector<std::string>& argv)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return false;
        if (!launch(argv, out[1], err[1]))
            return false;
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        return true;
    }

    // Standard output and error both on one terminal of rows x cols, as in an
    // interactive session; what the program writes there is out().
    bool startOnTerminal(const std::vector<std::string>& argv, int rows, int cols)
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char* name = ptsname(master);
        const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0) {
            ::close(master);
            return false;
        }
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(slave, TIOCSWINSZ, &ws);
        const bool started = launch(argv, slave, slave);
        ::close(slave);
        if (!started) {
            ::close(master);
            return false;
        }
        outFd_ = master;
        return true;
    }

    // The next line of standard output, without its newline; false when none
    // came before the deadline (or the program closed its output). Every
    // deadline here stretches by the build's time scale.
    bool readLine(std::string* line, int timeoutMs = 10000)
    {
        const auto deadline =
            clock::now() + std::chrono::milliseconds(qen_test::scaledMs(timeoutMs));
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

    // Waits for the end, collecting output; the exit status, or -1 when the
    // program did not end in time (it is then stopped).
    int wait(int timeoutMs = 20000)
    {
        const auto deadline =
            clock::now() + std::chrono::milliseconds(qen_test::scaledMs(timeoutMs));
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!pump(deadline))
                break;
        }
        return reap(deadline);
    }

    // SIGTERM by pid, then the exit status.
    int terminate(int timeoutMs = 10000)
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        return wait(timeoutMs);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    using clock = std::chrono::steady_clock;

    // Starts argv with its standard output and error on these descriptors;
    // the one place where a program is executed.
    bool launch(const std::vector<std::string>& argv, int outFd, int errFd)
    {
        const qen_test::Launch program(argv);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            program.exec();
            _exit(127);
        }
        return true;
    }

    // Reads whatever is available until the deadline; false on timeout or
    // when both pipes are closed.
    bool pump(clock::time_point deadline)
    {
        pollfd fds[2];
        int n = 0;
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
        const int ready = poll(fds, nfds_t(n), int(left));
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            const bool isOut = fds[i].fd == outFd_;
            if (got > 0) {
                (isOut ? out_ : err_).append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (isOut ? outFd_ : errFd_) = -1;
            }
        }
        return true;
    }

    int reap(clock::time_point deadline)
    {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                status_ = -1;
                return -1;
            }
            // Only reached while the program is exiting after closing its pipes.
            poll(nullptr, 0, 2);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    void stop()
    {
        if (pid_ > 0)
            terminate(5000);
        if (outFd_ >= 0)
            ::close(outFd_);
        if (errFd_ >= 0)
            ::close(errFd_);
        outFd_ = errFd_ = -1;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;
};
