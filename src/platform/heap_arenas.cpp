#include "platform/heap_arenas.h"

// Names the C library (__GLIBC__) before it is tested.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellora {

void useOneHeapArena()
{
#if defined(__GLIBC__)
    // Read when a thread first needs an arena of its own: set before any other thread exists,
    // it holds for all of them.
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace vellora
