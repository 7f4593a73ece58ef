// A widget's value as the page draws it: the number and its text in the
// widget's format, from the elements the widget reads.
// SPDX-License-Identifier: MIT
#pragma once

#include "project.h"

#include <QString>

namespace qenpanel
{

using namespace hostcore;

struct WidgetValue {
    double number = 0; // for lamps and toggles 0 or 1; for trends the point drawn
    QString text;
};

// e0 and e1 are the widget's elements as the image gives them (16-bit
// values signed, counters as signed 32-bit); e1 is used by the 32-bit forms
// over two registers, low word first.
WidgetValue widgetValue(const Widget& w, qint64 e0, qint64 e1);

} // namespace qenpanel
