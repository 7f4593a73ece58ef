// The driver object as loading the library leaves it, before any test
// resets it: this program's only test, so it always sees that state.
// SPDX-License-Identifier: MIT
#include "loadedState.h"

#include <gtest/gtest.h>

namespace
{

TEST(InitialState, RightAfterLoadingNoJobHasRunTheListsAreEmptyAndTheImageIsZero)
{
    expectAsLoaded();
}

} // namespace
