#pragma once

#include <QByteArray>
#include <QString>

// A readable text rendering of ESC/POS printer bytes, as a 42-column receipt: alignment is applied, bold
// text is wrapped in asterisks, codes show their data, and a cut shows as a dashed line. Commands it does
// not know are skipped by their length where known.
QString renderEscPos(const QByteArray &bytes, int columns = 42);
