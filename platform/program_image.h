// The running program's loaded image: its read-only segments mapped in at once, and the
// place of its large zeroed arrays.
#pragma once

// Marks a zeroed variable of 16 KB or more: it goes after every other variable of the
// program (the linker's large zeroed section), so that the small variables lie together
// in a few pages instead of a page each between the arrays, and each array's pages are
// taken as it uses them. Under the address sanitizer, which guards only variables of the
// usual sections, it marks nothing.
#if defined(__SANITIZE_ADDRESS__)
#define KOVRA_LARGE_ZEROED
#else
#define KOVRA_LARGE_ZEROED [[gnu::section(".lbss.kovra")]]
#endif

namespace kovra {

// Maps in, with one call per segment instead of a page fault at the first touch of each
// 64 KB of it, every read-only segment (code, constants, unwind tables) of the running
// program: a program that runs briefly (an engine started for one line) touches a few
// pages in every part of them, and on a virtual machine a fault costs as much as mapping
// fifty pages in one call. False when the system refused a
// segment (a kernel without MADV_POPULATE_READ): its pages then come in as they are
// touched, and nothing else changes.
bool platform_program_image_map_in();
// Maps in, writable, in one call, the program's variables from the end of those made
// read-only after relocation up to `end`, the start of its large zeroed arrays (see
// KOVRA_LARGE_ZEROED): the initialised ones and the small zeroed ones, which the
// initialisers and a start touch nearly all of, a page fault each. False when the system
// refused (their pages then come in as they are touched).
bool platform_program_data_map_in(const void* end);

}  // namespace kovra
