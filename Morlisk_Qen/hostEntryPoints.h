// For a host that loads the driver with dlopen: the pointer type of every
// entry point exported under its plain name, the list of those names, and
// the version node they carry in the build for this host's Qt, so that the
// entry points are resolved with the right signature from the right build.
//
//     void* lib = dlopen(MORLISK_QEN_DRIVER_FILE, RTLD_NOW | RTLD_LOCAL);
//     auto dataCom = reinterpret_cast<DataComFn>(
//         dlvsym(lib, "DataCom", MORLISK_QEN_VERSION_NODE));
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_HOSTENTRYPOINTS_H
#define MORLISK_QEN_HOSTENTRYPOINTS_H

#include "hostTypes.h"

// The Qt 5 and the Qt 6 builds have the same file name and the same entry
// point names but records of different layouts; each build's names carry a
// version node of its own. dlvsym under this node finds nothing in the other
// build (dlerror says which version is missing), where dlsym would bind it.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#define MORLISK_QEN_VERSION_NODE "MORLISK_QEN_QT6_1"
#else
#define MORLISK_QEN_VERSION_NODE "MORLISK_QEN_1"
#endif

// The file to dlopen. The Qt 6 build lives in a folder of its own, off the
// loader's path: a host finds it through the run path that the CMake target
// (Morlisk_Qen6::Headers) and the pkg-config file give it.
#define MORLISK_QEN_DRIVER_FILE "libMorlisk_Qen.so.1"

// Configuration (driver object and host entry points).
using SetComInfoFn = void (*)(ComInfo*);
using FlashLocalRegisterFn = void (*)(int, int, int);
using RegistCallBackFuncIntfFn = void (*)(ReadFinishCallback, int);

// The communication loop.
using ComCommunicationFn = Protocol* (*)();
using DataComFn = int (*)(QByteArray*);

// Variable queues and the cyclic read list.
using AddListWriteVarFn = int (*)(RW_VAR*);
using AddListReadVarFn = int (*)(RW_VAR*);
using AddListOnceReadVarFn = int (*)(RW_VAR*);
using AddListWordBitWriteVarFn = int (*)(RW_VAR*);
using ReCreatReadVarListFn = int (*)(QList<Keyboard>&);

// The register image.
using GetRegisterDataFn = int (*)(QString&, int, int, QByteArray*, int);
using SetRegisterDataFn = int (*)(QString&, int, int, QByteArray*, int);

// The editor's address tools.
using AddrStringToIntFn = int (*)(QString, QString);
using CheckAddrCorrectFn = QString (*)(QString, QString, int*, int, int, int);
using AddrMutilCopyFn = QString (*)(QString, int, int, int, QStringList&, QVector<int>&, int);

// Every name above, as dlsym takes it.
static constexpr const char* const kMorliskQenEntryPoints[] = {
    "SetComInfo",
    "FlashLocalRegister",
    "RegistCallBackFuncIntf",
    "ComCommunication",
    "DataCom",
    "AddListWriteVar",
    "AddListReadVar",
    "AddListOnceReadVar",
    "AddListWordBitWriteVar",
    "ReCreatReadVarList",
    "GetRegisterData",
    "SetRegisterData",
    "AddrStringToInt",
    "CheckAddrCorrect",
    "AddrMutilCopy",
};

#endif
