#pragma once

#include <QByteArray>

// A realistic café receipt as ESC/POS bytes: header in bold, items, total, a QR code and a cut.
QByteArray sampleReceipt(int orderNumber = 1042);
