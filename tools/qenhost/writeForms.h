// The forms of --write: one element (D0=1234), a block (D0:3=1,2,3), a
// 32-bit integer or float over two registers (D10:int32=70000,
// D20:float32=1.5) and one bit of a D register (D100.3=1).
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"
#include "valueFormat.h"

#include <QJsonValue>
#include <QString>

namespace hostcore
{
struct DriverApi;
} // namespace hostcore

namespace qenhost
{

using namespace hostcore;

struct WriteForm {
    WriteItem item;  // what the loop hands to the driver
    QJsonValue json; // the value or values written, for --json
};

// False with a message when the address, the form or a value is wrong;
// values out of their type's range are errors.
bool parseWriteForm(const DriverApi& api, const QString& text, int language, WordOrder order,
                    WriteForm* out, QString* error);

} // namespace qenhost
