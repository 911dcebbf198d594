// The symbols a shared object defines in its dynamic symbol table (what
// `nm -D --defined-only` lists), read from the file.
#pragma once

#include <set>
#include <string>

namespace kovra::test {

// The names; empty when the file is not a 64-bit ELF file of this machine's byte order.
std::set<std::string> elf_defined_dynamic_symbols(const std::string& path);

}  // namespace kovra::test
