// Resolving the panel's own entry points, and laying out copies.
// SPDX-License-Identifier: MIT
#include "panelDriver.h"

#include "project.h"

#include <dlfcn.h>

namespace qenpanel
{

using namespace hostcore;

// Finds the driver's multi-copy function in the already loaded library and uses it to lay out
// widget addresses. load() has to succeed before copyAddresses() is called, because that calls
// through the pointer unchecked. The handle is kept until destruction, so the pointer stays valid
// as long as the object.
bool PanelDriverApi::load(const QString& path, QString* error)
{
    handle_ = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle_ == nullptr) {
        *error = QStringLiteral("%1: the driver is not loaded").arg(path);
        return false;
    }
    AddrMutilCopy = reinterpret_cast<decltype(AddrMutilCopy)>(dlsym(handle_, "AddrMutilCopy"));
    if (AddrMutilCopy == nullptr) {
        *error = QStringLiteral("%1: the driver has no entry point AddrMutilCopy").arg(path);
        return false;
    }
    return true;
}

PanelDriverApi::~PanelDriverApi()
{
    // RTLD_NOLOAD still adds a reference to the library, and this gives it back.
    if (handle_ != nullptr)
        dlclose(handle_);
}

bool copyAddresses(const PanelDriverApi& api, const Widget& source, int copies, int step,
                   int language, QStringList* addresses, QString* prompt, QString* error)
{
    constexpr int kMaxCopies = 256;
    // Area and start are filled by the address check; without it there is nothing to count from.
    if (source.item.area == nullptr) {
        *error = QStringLiteral("the source widget's address is not checked");
        return false;
    }
    if (copies < 1 || copies > kMaxCopies) {
        *error = QStringLiteral("copies go from 1 to %1").arg(kMaxCopies);
        return false;
    }
    const HostArea& a = *source.item.area;
    // The multi-copy counts in the numbers users see: "SM8000", octal "X" values.
    const int startValue = source.item.start + a.typedOffset;
    QStringList texts;
    QVector<int> values;
    *prompt =
        api.AddrMutilCopy(QLatin1String(a.name), startValue, copies, step, texts, values, language);
    addresses->clear();
    // The driver's texts lack the area name, so it is put in front: "1" becomes "M1".
    for (const QString& t : texts)
        addresses->append(QLatin1String(a.name) + t);
    return true;
}

} // namespace qenpanel
