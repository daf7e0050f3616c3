#include "memory_trim.h"

// The system allocator returns freed pages by itself.
void returnFreeMemoryToSystem()
{}

// The system pages out what a process no longer touches by itself when memory is needed.
ResidentFilePages residentFilePagesNow()
{
    return {};
}

qint64 pageOutFilePagesResidentSince(const ResidentFilePages &)
{
    return 0;
}
