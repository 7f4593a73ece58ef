// The one export macro.
// The library builds with hidden visibility, so only what is marked here
// reaches the dynamic symbol table.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_DRIVEREXPORT_H
#define MORLISK_QEN_DRIVEREXPORT_H

#define MORLISK_EXPORT __attribute__((visibility("default")))

// Entry points that the runtime resolves by their plain names carry C
// linkage; several of them take Qt classes, which is fine between two C++
// sides of the same ABI, so clang's C-linkage warning is silenced for them.
#if defined(__clang__)
#define MORLISK_PLAIN_BEGIN                                                                        \
    _Pragma("clang diagnostic push")                                                               \
        _Pragma("clang diagnostic ignored \"-Wreturn-type-c-linkage\"") extern "C"                 \
    {
#define MORLISK_PLAIN_END                                                                          \
    }                                                                                              \
    _Pragma("clang diagnostic pop")
#else
#define MORLISK_PLAIN_BEGIN extern "C" {
#define MORLISK_PLAIN_END }
#endif

#endif
