// plcsim --link: a fixed name for the pseudo-terminal, held by one plcsim at a time.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace plcsim
{

// The symlink PATH -> the pty's device. While a plcsim runs it holds a claim
// on PATH (an abstract socket named after it, released by the kernel however
// the process ends), so a second plcsim refuses the link instead of taking
// it over, and a link left by one that died is replaced.
class PtyLink
{
  public:
    PtyLink() = default;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;
    ~PtyLink();

    // Claims PATH; false, with the reason, when another running plcsim holds it.
    bool claim(const QString& path, QString* error);
    // Points the claimed PATH at device, replacing a stale symlink.
    bool point(const QByteArray& device, QString* error);
    // Removes the link if it still points at our device.
    void release();

  private:
    QByteArray path_;
    QByteArray device_;
    int claim_ = -1;
};

} // namespace plcsim
