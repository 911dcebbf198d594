// The running program's loaded image: its read-only segments mapped in at once.
#pragma once

namespace kovra {

// Maps in, with one call per segment instead of a page fault at the first touch of each
// 64 KB of it, every read-only segment (code, constants, unwind tables) of the running
// program: a program that runs briefly (an engine started for one line) touches a few
// pages in every part of them, and on a virtual machine a fault costs as much as mapping
// fifty pages in one call. False when the system refused a
// segment (a kernel without MADV_POPULATE_READ): its pages then come in as they are
// touched, and nothing else changes.
bool platform_program_image_map_in();

}  // namespace kovra
