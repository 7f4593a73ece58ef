// The read entry points: one block read per call, appended to the frame queue.
// SPDX-License-Identifier: MIT
#include "Func_Read.h"

#include "areaTable.h"
#include "frameBuilders.h"

using namespace qen;

void ReadRegister(RW_VAR* var)
{
    buildRead(*var);
}

void ReadBool(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), true);
}

void ReadAnalog(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), false);
}
