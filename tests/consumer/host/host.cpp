// A minimal panel runtime on the installed driver: reads one "D" register
// from a PLC on a TCP port and prints "D<n> = <value>". Linked with the
// driver, or (CONSUMER_DLOPEN) built on its headers alone and loading it as
// hostEntryPoints.h shows, from DRIVER when given.
//     consumer_host PORT REGISTER [DRIVER]
// SPDX-License-Identifier: MIT
#include <hostEntryPoints.h>
#ifdef CONSUMER_DLOPEN
#include <dlfcn.h>
#else
#include <Func_GetOrSetData.h>
#include <Func_Initi.h>
#include <Morlisk_Qen.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{

// Connects over loopback, gives the driver a host record and a one-entry read list, then
// alternates ComCommunication, which yields a frame to send, with DataCom, which takes the answer.
// The record is shared with the driver: the loop ends once its readCycleDone is 1. Only then is
// the value fetched and printed.
constexpr int kReplyTimeoutMs = 1000;
constexpr auto kGiveUpAfter = std::chrono::seconds(10);

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

// Up to want bytes, or fewer when the line stays quiet for the timeout.
QByteArray receive(int fd, int want)
{
    QByteArray reply;
    while (reply.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReplyTimeoutMs) <= 0)
            break;
        char buf[256];
        // Caps each read at what is still missing, so bytes past want stay in the socket: with
        // want 300 and 256 received, room is 44.
        const size_t room = size_t(want - reply.size());
        const ssize_t n = read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, int(n));
    }
    return reply;
}

void onFinished(int32_t, int32_t, int32_t, int32_t) {}

// What the host calls, however it got the driver.
struct Driver {
    SetComInfoFn setComInfo = nullptr;
    RegistCallBackFuncIntfFn registCallBack = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    GetRegisterDataFn getRegisterData = nullptr;
};

#ifdef CONSUMER_DLOPEN
// Resolves under this Qt's version node, so a driver built for the other Qt
// is refused here with the loader's message.
template <typename Fn> bool resolve(void* lib, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(dlvsym(lib, name, MORLISK_QEN_VERSION_NODE));
    if (fn == nullptr)
        std::fprintf(stderr, "consumer_host: %s\n", dlerror());
    return fn != nullptr;
}

bool bind(Driver& d, const char* file)
{
    void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "consumer_host: %s\n", dlerror());
        return false;
    }
    return resolve(lib, "SetComInfo", d.setComInfo) &&
           resolve(lib, "RegistCallBackFuncIntf", d.registCallBack) &&
           resolve(lib, "ReCreatReadVarList", d.reCreatReadVarList) &&
           resolve(lib, "ComCommunication", d.comCommunication) &&
           resolve(lib, "DataCom", d.dataCom) && resolve(lib, "GetRegisterData", d.getRegisterData);
}
#else
bool bind(Driver& d, const char*)
{
    d = Driver{SetComInfo, RegistCallBackFuncIntf, ReCreatReadVarList, ComCommunication,
               DataCom,    GetRegisterData};
    return true;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: consumer_host PORT REGISTER [DRIVER]\n");
        return 2;
    }
    Driver driver;
    if (!bind(driver, argc == 4 ? argv[3] : MORLISK_QEN_DRIVER_FILE))
        return 3;
    const int fd = connectTo(std::atoi(argv[1]));
    if (fd < 0) {
        std::perror("consumer_host: connect");
        return 1;
    }
    const int reg = std::atoi(argv[2]);

    static ComInfo info{};
    info.maxPerFrame = 32;
    info.retryLimit = 2;
    info.linkMode = 2;
    driver.setComInfo(&info);
    driver.registCallBack(onFinished, 0);

    QList<Keyboard> keys;
    Keyboard key{};
    key.areaName = QStringLiteral("D");
    key.startAddr = reg;
    key.count = 1;
    keys.append(key);
    driver.reCreatReadVarList(keys);

    // The runtime's loop, until one whole read cycle has ended well.
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (info.readCycleDone != 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "consumer_host: no good read cycle\n");
            return 1;
        }
        Protocol* p = driver.comCommunication();
        if (p == nullptr)
            continue;
        if (write(fd, p->frame.constData(), size_t(p->frameLen)) != p->frameLen)
            return 1;
        QByteArray reply = receive(fd, p->replyLen);
        driver.dataCom(&reply);
    }

    QString area = QStringLiteral("D");
    QByteArray data;
    driver.getRegisterData(area, reg, 0, &data, 1);
    const unsigned value = unsigned(uint8_t(data[0])) | unsigned(uint8_t(data[1])) << 8;
    std::printf("D%d = %u\n", reg, value);
    close(fd);
    return 0;
}
