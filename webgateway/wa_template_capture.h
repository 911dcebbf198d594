// The capture of a template tag's output: the tag's M code runs on the server with the
// string-store device "|STORE|^mtempKWA($J,"")" as its current device, and the nodes
// ^mtempKWA($J,n) it fills are read back over the connection and killed.
#pragma once

#include <string>
#include <string_view>

#include "webgateway/wa_template_connection.h"

namespace kovra {

// Opens the capture device unless the server process has it open already.
inline constexpr std::string_view kCaptureOpen =
    "o:'$d(^$d(\"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\")) \"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\"";

enum class CaptureMode {
  text,    // line ends stay inside the node text ("wt", /EOL=0)
  binary,  // the bytes as written ("wb")
};

// The one Execute text that opens the device when needed, makes it current, runs `code`
// with XECUTE and goes back to the principal device.
std::string CaptureCommand(std::string_view code, CaptureMode mode);

// Appends the captured nodes' values to `target`, joined in subscript order.
void ReadCapturedOutput(TTemplateConnection& connection, std::string& target);

// Runs `code` captured, appends its output to `target` and kills the nodes.
void RunCaptured(TTemplateConnection& connection, std::string_view code, CaptureMode mode, std::string& target);

}  // namespace kovra
