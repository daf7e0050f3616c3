/*
 * Asks glibc to release free heap memory, keeping no extra padding.
 */
#include "memory_trim.h"

#include <malloc.h>

void returnFreeMemoryToSystem()
{
    malloc_trim(0);
}
