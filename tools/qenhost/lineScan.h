// --scan: finds a serial line's settings by itself, one small read per
// common rate and framing, until one gets a clean reply.
// SPDX-License-Identifier: MIT
#pragma once

#include "transport.h"

#include <QString>

#include <csignal>
#include <functional>
#include <vector>

namespace qenhost
{

using namespace hostcore;

// One setting tried, and what the line gave back.
struct ScanTry {
    LineSettings settings;
    bool clean = false; // a whole reply that checks: these are the line's settings
    QString seen;       // what came, and what it points to
};

// A Unix98 pseudo-terminal: it carries a rate but no framing.
bool isPseudoTerminal(const QString& path);

// "19200 7E1".
QString settingsText(const LineSettings& s);
// The settings as options to paste: "--baud 19200 --data-bits 7 --parity even --stop-bits 1".
QString settingsOptions(const LineSettings& s);

// Tries the settings in order (on a pseudo-terminal the rates only), hands
// each try to tried as it ends, and stops at the first clean reply or when
// stop is set. timeoutMs -1: each try waits the line time of its read and
// reply plus the PLC's reaction. False with a message when the port cannot
// be opened at all.
bool scanLine(const QString& port, int timeoutMs, const volatile sig_atomic_t* stop,
              const std::function<void(const ScanTry&)>& tried, QString* error);

} // namespace qenhost
