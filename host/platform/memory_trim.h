#pragma once

// Hands the heap's free pages back to the system, where the allocator allows it (glibc keeps freed memory
// for reuse). Called after a large structure, such as a released view and its QML engine, was freed.
void returnFreeMemoryToSystem();
