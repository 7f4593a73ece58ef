// plcsim --link: a fixed name for the pseudo-terminal, held by one plcsim at a time.
// SPDX-License-Identifier: MIT
#include "ptyLink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plcsim
{

namespace
{

// The same link reached by different spellings gets the same claim.
QString absoluteLinkPath(const QString& path)
{
    const QFileInfo info(path);
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (dir.isEmpty() ? info.absolutePath() : dir) + QLatin1Char('/') + info.fileName();
}

// What a symlink points at; empty when path is no symlink.
QByteArray linkTarget(const QByteArray& path)
{
    char target[4096];
    const ssize_t n = readlink(path.constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

} // namespace

PtyLink::~PtyLink()
{
    if (claim_ >= 0)
        ::close(claim_);
}

bool PtyLink::claim(const QString& path, QString* error)
{
    path_ = QFile::encodeName(path);
    // Abstract socket names live in the kernel, not the file system: nothing
    // is left behind when a plcsim is killed. The hash keeps the name short.
    const QByteArray name =
        "plcsim-link-" + QCryptographicHash::hash(QFile::encodeName(absoluteLinkPath(path)),
                                                  QCryptographicHash::Sha1)
                             .toHex();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    claim_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim_ >= 0 && bind(claim_, reinterpret_cast<sockaddr*>(&addr), len) == 0)
        return true;
    const int why = errno;
    if (claim_ >= 0)
        ::close(claim_);
    claim_ = -1;
    if (why == EADDRINUSE) {
        const QByteArray target = linkTarget(path_);
        *error =
            QStringLiteral("held by another running plcsim%1")
                .arg(target.isEmpty()
                         ? QString()
                         : QStringLiteral(" (it points to %1)").arg(QFile::decodeName(target)));
    } else {
        *error = QString::fromLocal8Bit(std::strerror(why));
    }
    return false;
}

bool PtyLink::point(const QByteArray& device, QString* error)
{
    struct stat st;
    // Nobody holds the claim, so a symlink here is stale. Anything else (a
    // file, a folder) is not ours to remove, and symlink() says so.
    if (lstat(path_.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(path_.constData());
    if (symlink(device.constData(), path_.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    device_ = device;
    return true;
}

void PtyLink::release()
{
    if (!device_.isEmpty() && linkTarget(path_) == device_)
        unlink(path_.constData());
    device_.clear();
}

} // namespace plcsim
