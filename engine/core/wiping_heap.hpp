// The process heap. Linking the tarnik_wiping_heap library into a program replaces the global
// operator new and delete in every form and the C malloc family (malloc, calloc, realloc,
// reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc, pvalloc), so that every block
// anything in the process frees (our code, the C++ library, OpenSSL, ICU, HarfBuzz, PCRE2, GLib) is
// zeroed over its whole usable size first, and realloc never grows a block in place. glibc's own
// allocator does the rest underneath, with its thresholds fixed so that freed memory is kept for
// reuse rather than handed back and taken fresh again; blocks of 4 MiB or more get mappings of their
// own, asked to sit on large pages. Nothing on these paths allocates.
//
// Only the application and this library's own test link it; sanitizer builds and valgrind bring
// their own malloc and are built without it.
#pragma once

#include <cstddef>

namespace tarnik::core {

// Called with each block and its usable size after the block was zeroed and just before it goes back
// to glibc, so a test can look at the bytes without reading freed memory. Null (the start) calls
// nothing. The hook runs inside free: it must not allocate or free.
using HeapReleaseHook = void (*)(const void* block, std::size_t size);
void set_heap_release_hook(HeapReleaseHook hook) noexcept;

}  // namespace tarnik::core
