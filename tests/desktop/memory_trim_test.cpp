#include "platform/memory_trim.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr qint64 fileSize = 4 << 20;

// A file of `fileSize` bytes, mapped privately.
struct MappedFile {
    explicit MappedFile(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || file.write(QByteArray(fileSize, 'q')) != fileSize)
            return;
        // On disk, not dirty in the page cache: dirty pages wait for their write before they can go.
        if (!file.flush() || fsync(file.handle()) != 0)
            return;
        void *address = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.handle(), 0);
        if (address != MAP_FAILED)
            data = static_cast<char *>(address);
    }
    // Reads every page, so all are resident; true when each reads back as written.
    bool readThrough() const
    {
        for (qint64 at = 0; at < fileSize; at += 4096) {
            if (data[at] != (at == 0 && written ? 'w' : 'q'))
                return false;
        }
        return true;
    }
    void writeFirstPage()
    {
        data[0] = 'w';
        written = true;
    }
    ~MappedFile()
    {
        if (data)
            munmap(data, fileSize);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Resident kilobytes of the mapping, from /proc/self/smaps.
    qint64 residentKb() const
    {
        QFile smaps(QStringLiteral("/proc/self/smaps"));
        if (!smaps.open(QIODevice::ReadOnly | QIODevice::Text))
            return -1;
        const QByteArray start = QByteArray::number(quintptr(data), 16);
        bool inMapping = false;
        for (const QByteArray &line : smaps.readAll().split('\n')) {
            // A mapping's first line starts with its range; the lines after it with "Key:".
            const QByteArray first = line.left(line.indexOf(' '));
            if (!first.endsWith(':'))
                inMapping = first.startsWith(start + '-');
            else if (inMapping && first == "Rss:")
                return line.mid(4).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

    char *data = nullptr;
    bool written = false;
};

TEST(MemoryTrim, FilePagesResidentSinceTheSnapshotLeaveAndReadBackIntact)
{
    // In the build tree, on disk: a file in memory (tmpfs) has nowhere to page out to.
    QTemporaryDir folder(QStringLiteral("memory-trim-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    MappedFile inUseBefore(folder.filePath(QStringLiteral("in-use")));
    MappedFile mappedBefore(folder.filePath(QStringLiteral("mapped")));
    ASSERT_TRUE(inUseBefore.data && mappedBefore.data);
    ASSERT_TRUE(inUseBefore.readThrough());
    const ResidentFilePages snapshot = residentFilePagesNow();
    ASSERT_FALSE(snapshot.pages.isEmpty());

    // After the snapshot: a file mapped before is read for the first time, one mapped now is read and written.
    MappedFile mappedAfter(folder.filePath(QStringLiteral("after")));
    ASSERT_TRUE(mappedAfter.data);
    ASSERT_TRUE(mappedBefore.readThrough());
    mappedAfter.writeFirstPage();
    ASSERT_TRUE(mappedAfter.readThrough());
    for (const MappedFile *file : {&inUseBefore, &mappedBefore, &mappedAfter})
        ASSERT_GE(file->residentKb(), fileSize / 1024);

    EXPECT_GE(pageOutFilePagesResidentSince(snapshot), 2 * fileSize - 4096);
    EXPECT_GE(inUseBefore.residentKb(), fileSize / 1024) << "pages resident at the snapshot are left alone";
    EXPECT_LE(mappedBefore.residentKb(), 64);
    EXPECT_LE(mappedAfter.residentKb(), 64) << "only the written page may stay";

    // Read back from the files, the written page as written.
    for (const MappedFile *file : {&inUseBefore, &mappedBefore, &mappedAfter})
        EXPECT_TRUE(file->readThrough());
}

TEST(MemoryTrim, WithoutASnapshotNothingIsPagedOut)
{
    EXPECT_EQ(pageOutFilePagesResidentSince({}), 0);
}

} // namespace
