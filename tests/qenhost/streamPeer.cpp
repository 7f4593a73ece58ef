// A hostile peer for qenhost's tests: it streams printable bytes without
// pause and answers nothing, on a pseudo-terminal (--pty, readiness line: the
// device path) or to one TCP client (--listen, "listening 127.0.0.1:PORT").
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Printable ASCII, never a control byte of the protocol.
void fill(char* buf, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        buf[i] = char(' ' + i % 95);
}

int streamTo(int fd)
{
    char buf[4096];
    fill(buf, sizeof buf);
    for (;;) {
        const ssize_t w = write(fd, buf, sizeof buf);
        if (w < 0 && errno != EINTR && errno != EAGAIN)
            return 0; // the reader went away
    }
}

int pty()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 1;
    const char* slave = ptsname(master);
    if (slave == nullptr)
        return 1;
    // Raw, so that the bytes reach the reader as they are.
    const int s = open(slave, O_RDWR | O_NOCTTY);
    termios t;
    if (s < 0 || tcgetattr(s, &t) != 0)
        return 1;
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    std::printf("%s\n", slave);
    std::fflush(stdout);
    return streamTo(master);
}

int tcp()
{
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    std::printf("listening 127.0.0.1:%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const int c = accept(l, nullptr, nullptr);
    if (c < 0)
        return 1;
    return streamTo(c);
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::strcmp(argv[1], "--pty") == 0)
        return pty();
    if (argc == 2 && std::strcmp(argv[1], "--listen") == 0)
        return tcp();
    std::fprintf(stderr, "usage: stream_peer --pty | --listen\n");
    return 2;
}
