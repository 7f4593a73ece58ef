// The driver's one reset, for the tests, the benchmarks and the fuzzers:
// the driver object and the state beside it as the library's loading
// leaves them, without a host record.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_SUPPORT_DRIVERRESET_H
#define QEN_TESTS_SUPPORT_DRIVERRESET_H

#include "driverState.h"

namespace qentest
{

using qen::resetDriver;

} // namespace qentest

#endif
