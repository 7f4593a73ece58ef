// The driver's entry points, resolved by their plain names from the loaded
// library, as the panel runtime finds them.
// SPDX-License-Identifier: MIT
#pragma once

#include "hostEntryPoints.h"

#include <QString>

namespace hostcore
{

struct DriverApi {
    SetComInfoFn SetComInfo = nullptr;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;
    CheckAddrCorrectFn CheckAddrCorrect = nullptr;
    // Optional: a driver without it cannot write single bits of a register.
    AddListWordBitWriteVarFn AddListWordBitWriteVar = nullptr;

    // dlopen and dlsym; on failure says which step failed.
    bool load(const QString& path, QString* error);
    // The driver given by path; with none, the one beside programDir (the
    // program's own directory, then ../lib as in the build tree), then the
    // one the loader finds by its shared-object name.
    bool find(const QString& path, const QString& programDir, QString* error);
    void unload();

  private:
    void* handle_ = nullptr;
};

} // namespace hostcore
