// For a host that loads the driver with dlopen: the pointer type of every
// entry point exported under its plain name, and the list of those names,
// so that dlsym results are cast to the right signature without retyping it.
//
//     void* lib = dlopen("libMorlisk_Qen.so.1", RTLD_NOW | RTLD_LOCAL);
//     auto dataCom = reinterpret_cast<DataComFn>(dlsym(lib, "DataCom"));
#ifndef MORLISK_QEN_HOSTENTRYPOINTS_H
#define MORLISK_QEN_HOSTENTRYPOINTS_H

#include "hostTypes.h"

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
