// Texts of system error codes for messages and log lines.
#pragma once

#include <string>

namespace kovra {

// The system's English message for an errno value without trailing CR/LF, or
// "LastError=<code>" when the system has no text for it.
std::string platform_error_text(int code);
// Why a file made when missing (O_CREAT) could not be opened: ENOENT is then left only
// for a folder of its path that is not there, which is named; else platform_error_text.
std::string platform_create_error_text(const std::string& path, int code);

}  // namespace kovra
