// plcsim's clock and its frame log on standard error.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace plcsim
{

// Monotonic nanoseconds, the time base of the wire timing.
qint64 nowNs();

// --log: every line goes to standard error with a wall-clock timestamp.
void setLogging(bool on);
bool logging();
void logLine(const QString& text);

} // namespace plcsim
