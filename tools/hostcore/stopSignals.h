// How the host tools take their stop signals.
// SPDX-License-Identifier: MIT
#pragma once

namespace hostcore
{

// SIGINT and SIGTERM call onStop (which should only set a flag the loop
// reads, or write a byte that wakes an event loop); SIGPIPE is ignored, so
// a peer that hangs up is an error the write reports, not the end of the
// process.
void catchStopSignals(void (*onStop)(int));

} // namespace hostcore
