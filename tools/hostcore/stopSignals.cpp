// The host tools' stop-signal handlers.
// SPDX-License-Identifier: MIT
#include "stopSignals.h"

#include <csignal>

namespace hostcore
{

// Routes both stop signals to one callback without SA_RESTART, so an interrupted blocking call
// returns EINTR.
void catchStopSignals(void (*onStop)(int))
{
    struct sigaction sa {
    };
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace hostcore
