// Loading the driver and resolving its plain entry points.
// SPDX-License-Identifier: MIT
#include "driverApi.h"

#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>

namespace hostcore
{

namespace
{

// Under the version node of the build for this program's Qt: the driver
// built for the other Qt has the same names, and calling one of them with
// this Qt's objects would crash.
template <typename Fn> bool resolve(void* handle, const char* name, Fn* out, QString* error)
{
    dlerror();
    void* symbol = dlvsym(handle, name, MORLISK_QEN_VERSION_NODE);
    if (symbol == nullptr) {
        *error = QStringLiteral("the driver has no entry point %1 of version %2 (is it the "
                                "driver built for another Qt?)")
                     .arg(QLatin1String(name), QLatin1String(MORLISK_QEN_VERSION_NODE));
        return false;
    }
    *out = reinterpret_cast<Fn>(symbol);
    return true;
}

} // namespace

bool DriverApi::load(const QString& path, QString* error)
{
    handle_ = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        *error = QStringLiteral("cannot load the driver: %1")
                     .arg(QString::fromLocal8Bit(why ? why : "?"));
        return false;
    }
    if (resolve(handle_, "SetComInfo", &SetComInfo, error) &&
        resolve(handle_, "RegistCallBackFuncIntf", &RegistCallBackFuncIntf, error) &&
        resolve(handle_, "ReCreatReadVarList", &ReCreatReadVarList, error) &&
        resolve(handle_, "ComCommunication", &ComCommunication, error) &&
        resolve(handle_, "DataCom", &DataCom, error) &&
        resolve(handle_, "GetRegisterData", &GetRegisterData, error) &&
        resolve(handle_, "SetRegisterData", &SetRegisterData, error) &&
        resolve(handle_, "CheckAddrCorrect", &CheckAddrCorrect, error)) {
        QString absent;
        if (!resolve(handle_, "AddListWordBitWriteVar", &AddListWordBitWriteVar, &absent))
            AddListWordBitWriteVar = nullptr;
        return true;
    }
    *error = QStringLiteral("%1: %2").arg(path, *error);
    unload();
    return false;
}

bool DriverApi::find(const QString& path, const QString& programDir, QString* error)
{
    if (!path.isEmpty())
        return load(path, error);
    const QString soname = QStringLiteral("libMorlisk_Qen.so.1");
    const QStringList beside = {programDir + QLatin1Char('/') + soname,
                                programDir + QStringLiteral("/../lib/") + soname};
    for (const QString& candidate : beside) {
        // A driver that is there but does not load is an error, never a
        // reason to go on to another one.
        if (QFileInfo::exists(candidate))
            return load(candidate, error);
    }
    // A bare name makes dlopen search the loader's path, as an installed
    // runtime finds it.
    return load(soname, error);
}

void DriverApi::unload()
{
    if (handle_ != nullptr)
        dlclose(handle_);
    handle_ = nullptr;
}

} // namespace hostcore
