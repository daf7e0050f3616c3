// quillbeam-receipt: `sample` writes a sample receipt's ESC/POS bytes as base64; `render FILE` prints what
// a printer would have printed from the bytes in FILE.
#include "tools/escpos_text.h"
#include "tools/sample_receipt.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 1 && args[0] == QStringLiteral("sample")) {
        std::fputs(sampleReceipt().toBase64().constData(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    if (args.size() == 2 && args[0] == QStringLiteral("render")) {
        QFile file(args[1]);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "Cannot read %s\n", qPrintable(args[1]));
            return 1;
        }
        std::fputs(renderEscPos(file.readAll()).toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    std::fputs("Usage: quillbeam-receipt sample | render FILE\n", stderr);
    return 2;
}
