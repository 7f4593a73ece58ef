// The built-in simulator child: plcsim on a pseudo-terminal, started and stopped by its pid.
// SPDX-License-Identifier: MIT
#include "simChild.h"

#include "transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace hostcore
{

namespace
{

constexpr qint64 kReadyTimeoutNs = 10LL * 1000000000;
constexpr qint64 kStopTimeoutNs = 3LL * 1000000000;

// A cross build's tests run this program under user-mode emulation, and the
// simulator it starts is a target binary too, which the build machine
// cannot run by itself: QEN_EMULATOR (words separated by spaces, as
// "qemu-arm -L /") is then put in front of it. Unset on a real target.
std::vector<QByteArray> emulatorWords()
{
    std::vector<QByteArray> words;
    for (const QByteArray& w : qgetenv("QEN_EMULATOR").split(' ')) {
        if (!w.isEmpty())
            words.push_back(w);
    }
    return words;
}

} // namespace

bool SimChild::start(const QString& program, const QStringList& args, QString* device,
                     QString* error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    std::vector<QByteArray> storage = emulatorWords();
    storage.push_back(program.toLocal8Bit());
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // The simulator must not outlive its host, even a crashed one; in a
        // process group of its own, a terminal's Ctrl-C reaches only the host,
        // which then stops it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setpgid(0, 0);
        if (getppid() != parent)
            _exit(127);
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        const char msg[] = "qenhost: cannot start the simulator\n";
        const ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    ::close(pipeFds[1]);
    pid_ = pid;
    out_ = pipeFds[0];

    QByteArray line;
    const qint64 deadline = nowNs() + kReadyTimeoutNs;
    while (!line.endsWith('\n')) {
        const qint64 left = deadline - nowNs();
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left / 1000000) + 1) == 0) {
            *error = QStringLiteral("%1 gave no readiness line").arg(program);
            stop();
            return false;
        }
        char c;
        const ssize_t n = ::read(out_, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = QStringLiteral("%1 ended before it was ready").arg(program);
            reap(kStopTimeoutNs);
            stop();
            return false;
        }
        line.append(c);
    }
    *device = QString::fromLocal8Bit(line.trimmed());
    return true;
}

bool SimChild::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        noteExit(status);
        return false;
    }
    return true;
}

void SimChild::noteExit(int status)
{
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SimChild::reap(qint64 ns)
{
    endsWithin(ns);
}

bool SimChild::endsWithin(qint64 ns)
{
    const qint64 deadline = nowNs() + ns;
    for (;;) {
        if (!alive())
            return true;
        if (nowNs() >= deadline)
            return false;
        timespec ts{0, 5 * 1000000};
        nanosleep(&ts, nullptr);
    }
}

void SimChild::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const qint64 deadline = nowNs() + kStopTimeoutNs;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                noteExit(status);
                break;
            }
            if (r < 0 && errno != EINTR)
                break;
            if (nowNs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            timespec ts{0, 5 * 1000000};
            nanosleep(&ts, nullptr);
        }
        pid_ = -1;
    }
    if (out_ >= 0)
        ::close(out_);
    out_ = -1;
}

} // namespace hostcore
