// The entry points of the performance-counter library (libkovrapc.so), by their
// exported names, as a host resolves them.
#pragma once

#include <cstdint>

extern "C" {
// Reads `First Counter` and `First Help` of section Performance of kovrapc.ini and fills
// the object: 0; 2 when the file, the section or a value is missing; 13 when a value is
// not a decimal integer. `device_names` is not read.
using PcOpenFunction = uint32_t (*)(const wchar_t* device_names);
// Hands out the one object at *data: 0 with *data moved past it, *bytes set to its length
// and *objects to 1; 234 with *bytes and *objects 0 when *bytes is too small.
// `value_name` is not read.
using PcCollectFunction = uint32_t (*)(const wchar_t* value_name, void** data, uint32_t* bytes,
                                       uint32_t* objects);
// Lets go of the statistics block: 0.
using PcCloseFunction = uint32_t (*)();
// Writes Library, Open, Close and Collect into section Performance of kovrapc.ini: 0, or
// the errno value of the failed write.
using PcRegisterFunction = uint32_t (*)();
// Removes section Performance: 0.
using PcUnregisterFunction = uint32_t (*)();
}

namespace kovra {
inline constexpr char kPcLibraryFile[] = "libkovrapc.so";
inline constexpr char kPcSettingsFile[] = "kovrapc.ini";
inline constexpr char kPcSection[] = "Performance";
inline constexpr uint32_t kPcNotFound = 2;
inline constexpr uint32_t kPcInvalidData = 13;
}  // namespace kovra
