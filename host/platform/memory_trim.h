#pragma once

#include <QSet>

// Hands the heap's free pages back to the system, where the allocator allows it (glibc keeps freed memory
// for reuse). Called after a large structure, such as a released view and its QML engine, was freed.
void returnFreeMemoryToSystem();

// The pages of mapped files (libraries, fonts) resident in this process at one moment, to tell later which
// ones a part of the program brought in. Empty where the system does not say.
struct ResidentFilePages {
    QSet<quintptr> pages; // their addresses
};
ResidentFilePages residentFilePagesNow();

// Asks the system to take back the pages of mapped files that became resident since `before`: the code and
// read-only data that only a released part used, of libraries that stay loaded because they cannot be
// unloaded. The pages really leave this process and are read back from their files if that code runs
// again; pages written to, which have no file to come back from, stay. Returns the bytes it asked about.
qint64 pageOutFilePagesResidentSince(const ResidentFilePages &before);
