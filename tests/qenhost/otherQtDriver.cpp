// Stands for the driver built for the other Qt: its entry point names, each
// aborting, so that a host that calls one instead of refusing the library
// at load ends by a signal.
// SPDX-License-Identifier: MIT
#include <cstdlib>

#define QEN_OTHER_QT_ENTRY(name)                                                                   \
    extern "C" __attribute__((visibility("default"))) void name()                                  \
    {                                                                                              \
        std::abort();                                                                              \
    }

QEN_OTHER_QT_ENTRY(SetComInfo)
QEN_OTHER_QT_ENTRY(RegistCallBackFuncIntf)
QEN_OTHER_QT_ENTRY(ReCreatReadVarList)
QEN_OTHER_QT_ENTRY(ComCommunication)
QEN_OTHER_QT_ENTRY(DataCom)
QEN_OTHER_QT_ENTRY(GetRegisterData)
QEN_OTHER_QT_ENTRY(SetRegisterData)
QEN_OTHER_QT_ENTRY(CheckAddrCorrect)
