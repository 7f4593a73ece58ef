// Configuration entry points and the variable queues.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_INITI_H
#define MORLISK_QEN_FUNC_INITI_H

#include "hostTypes.h"

MORLISK_PLAIN_BEGIN
// Hands over the host's status record (kept by pointer, never owned).
MORLISK_EXPORT void SetComInfo(ComInfo* info);
// Stores three words for the host; nothing in the driver reads them.
MORLISK_EXPORT void FlashLocalRegister(int param1, int param2, int param3);
// Registers the completion callback of write and once-read requests; from
// any thread, at any time, also while the loop runs. Requests that end
// afterwards are reported to the new function.
MORLISK_EXPORT void RegistCallBackFuncIntf(ReadFinishCallback callback, int param);

// Queues a write as handed in (at most 1024 pending); returns the list length.
MORLISK_EXPORT int AddListWriteVar(RW_VAR* var);
// Appends a cyclic read entry as handed in; returns the list length.
MORLISK_EXPORT int AddListReadVar(RW_VAR* var);
// Queues a one-time read: bit areas become byte blocks, the read is cut into
// frames of at most maxPerFrame, pieces already queued are skipped. Returns
// 0 for a negative start, else the list length. A "32CV" read of count 1
// holds no whole counter: it is queued as it is and reported with status 2
// when picked, nothing sent.
MORLISK_EXPORT int AddListOnceReadVar(RW_VAR* var);
// Replaces the cyclic read list by the grouped read blocks of the host's
// variables; returns the number of blocks.
MORLISK_EXPORT int ReCreatReadVarList(QList<Keyboard>& keys);
MORLISK_PLAIN_END

#endif
