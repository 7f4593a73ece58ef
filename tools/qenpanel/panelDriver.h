// The driver's entry point the panel needs beyond the shared ones: the
// editor's multi-copy.
// SPDX-License-Identifier: MIT
#pragma once

#include "hostEntryPoints.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace qenpanel
{

struct Widget;

struct PanelDriverApi {
    AddrMutilCopyFn AddrMutilCopy = nullptr;

    // Resolves it from the library at path (or by its shared-object
    // name), which the shared loader has already loaded: the same handle,
    // never a second copy of the driver.
    bool load(const QString& path, QString* error);
    ~PanelDriverApi();

  private:
    void* handle_ = nullptr;
};

// The addresses of `copies` copies of source, each `step` further on, as
// the driver's AddrMutilCopy lays them out ("M1" ... "M7" from "M0"); the
// driver's prompt, when the run leaves the area, goes to *prompt.
bool copyAddresses(const PanelDriverApi& api, const Widget& source, int copies, int step,
                   int language, QStringList* addresses, QString* prompt, QString* error);

} // namespace qenpanel
