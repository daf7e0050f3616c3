#include "memory_trim.h"

// The system allocator returns freed pages by itself.
void returnFreeMemoryToSystem()
{}
