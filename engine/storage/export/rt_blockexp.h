// Block export files: whole globals carried between databases or instances as the data
// blocks of their B-trees, each followed by the long values its entries refer to.
//
// File: "%GBO", a uint16 description length T (below 32768), the description, then
// records to the end: a block record is a uint16 n (1 to 8152, bit 15 clear), the name
// length, 31 name bytes and the n bytes of a data block's entries as stored; a long
// value record, one after its block record for each entry holding a long value, in
// entry order, is 0xFFFF, a uint16 L and L bytes.
//
// Each operation opens the file by its path and closes it before it returns. The result
// is empty on success, else a text of a code digit, a comma and a message; errors of the
// database (NAMESPACE, DATABASE, DBREADONLY, INTERRUPT) are M errors of module
// `rt_blockexp`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct Value;

inline constexpr const char* kBlockExportModule = "rt_blockexp";
// A file that cannot be opened, created, read or written.
inline constexpr std::string_view kBlockExportFileFailed = "1,Failed to read or write file specified";
// A file whose header or records are not what an export writes.
inline constexpr std::string_view kBlockExportInvalid = "2,Invalid Kovra block export file";

// Creates the file (replacing one that exists) with the description.
std::string rt_blockexp_create(const std::string& path, std::string_view description);

// Appends the global's data blocks in key order. The global is mapped as the global
// access layer maps it for the namespace (%-globals to %SYS, mtemp globals to TEMP). A
// global that does not exist writes nothing. The walk holds mutex_cache throughout, so
// the global cannot change while it is copied; its safe points run between blocks.
std::string rt_blockexp_export_global(const std::string& path, const Value* nspace, std::string_view global);

// The file's description.
std::string rt_blockexp_read_description(const std::string& path, std::string& description);

// Stores every node of the file with its key, each global mapped for the namespace as
// the export maps it, journaled when its database journals. Each block record is checked
// whole, with its long value records, before its first node is stored: a record that
// is not what an export writes stores nothing and gives the invalid-file text; the
// nodes of the records before it stay.
std::string rt_blockexp_import(const std::string& path, const Value* nspace);

// The names of the globals in the file, in file order, a name repeated in a row once.
std::string rt_blockexp_list_globals(const std::string& path, std::vector<std::string>& names);

}  // namespace kovra
