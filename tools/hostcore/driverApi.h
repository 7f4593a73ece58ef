// The driver's entry points, resolved by their plain names from the loaded
// library, as the panel runtime finds them.
#pragma once

#include "hostTypes.h"

#include <QString>

struct DriverApi {
    void (*SetComInfo)(ComInfo*) = nullptr;
    void (*RegistCallBackFuncIntf)(ReadFinishCallback, int) = nullptr;
    int (*ReCreatReadVarList)(QList<Keyboard>&) = nullptr;
    Protocol* (*ComCommunication)() = nullptr;
    int (*DataCom)(QByteArray*) = nullptr;
    int (*GetRegisterData)(QString&, int, int, QByteArray*, int) = nullptr;
    int (*SetRegisterData)(QString&, int, int, QByteArray*, int) = nullptr;
    QString (*CheckAddrCorrect)(QString, QString, int*, int, int, int) = nullptr;

    // dlopen and dlsym; on failure says which step failed.
    bool load(const QString& path, QString* error);
    void unload();

  private:
    void* handle_ = nullptr;
};
