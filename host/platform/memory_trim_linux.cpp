#include "memory_trim.h"

#include <QFile>
#include <QList>

#include <functional>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21 // Linux 5.4; older C libraries do not name it
#endif

namespace {

struct FileMapping {
    quintptr start = 0;
    quintptr end = 0;
};

// The private mappings of files in /proc/self/maps ("start-end perms offset dev inode path"). Shared ones
// may carry data written through them, and a removed file ("(deleted)", memfd) has nothing to read back.
QList<FileMapping> privateFileMappings()
{
    QList<FileMapping> mappings;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly | QIODevice::Text))
        return mappings;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1].size() != 4 || fields[1][3] != 'p' || fields[4] == "0" ||
            !fields[5].startsWith('/') || line.endsWith("(deleted)"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        bool startOk = false;
        bool endOk = false;
        FileMapping mapping;
        mapping.start = range.value(0).toULongLong(&startOk, 16);
        mapping.end = range.value(1).toULongLong(&endOk, 16);
        if (startOk && endOk && mapping.end > mapping.start)
            mappings << mapping;
    }
    return mappings;
}

// Calls `visit` with the address of each page of those mappings that is resident and still the file's own
// (not copied on a write), from /proc/self/pagemap: bit 63 "present", bit 61 "file page".
void forEachResidentFilePage(const std::function<void(quintptr)> &visit)
{
    QFile pagemap(QStringLiteral("/proc/self/pagemap"));
    if (!pagemap.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    const quintptr pageSize = quintptr(sysconf(_SC_PAGESIZE));
    constexpr quint64 present = quint64(1) << 63;
    constexpr quint64 filePage = quint64(1) << 61;
    for (const FileMapping &mapping : privateFileMappings()) {
        const qint64 pages = qint64((mapping.end - mapping.start) / pageSize);
        QList<quint64> entries(pages);
        if (!pagemap.seek(qint64(mapping.start / pageSize) * 8) ||
            pagemap.read(reinterpret_cast<char *>(entries.data()), pages * 8) != pages * 8)
            continue;
        for (qint64 i = 0; i < pages; ++i) {
            if ((entries[i] & present) && (entries[i] & filePage))
                visit(mapping.start + quintptr(i) * pageSize);
        }
    }
}

} // namespace

void returnFreeMemoryToSystem()
{
    malloc_trim(0);
}

ResidentFilePages residentFilePagesNow()
{
    ResidentFilePages resident;
    forEachResidentFilePage([&](quintptr page) { resident.pages.insert(page); });
    return resident;
}

qint64 pageOutFilePagesResidentSince(const ResidentFilePages &before)
{
    if (before.pages.isEmpty())
        return 0; // nothing to tell the new pages by
    const quintptr pageSize = quintptr(sysconf(_SC_PAGESIZE));
    qint64 bytes = 0;
    quintptr runStart = 0;
    quintptr runEnd = 0;
    const auto pageOutRun = [&] {
        // A hint: pages another process maps too, or that the kernel cannot drop now, simply stay.
        if (runEnd > runStart && madvise(reinterpret_cast<void *>(runStart), runEnd - runStart, MADV_PAGEOUT) == 0)
            bytes += qint64(runEnd - runStart);
        runStart = runEnd = 0;
    };
    forEachResidentFilePage([&](quintptr page) {
        if (before.pages.contains(page))
            return;
        if (page != runEnd)
            pageOutRun();
        if (runStart == 0)
            runStart = page;
        runEnd = page + pageSize;
    });
    pageOutRun();
    return bytes;
}
