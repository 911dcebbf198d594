/*
 * Builds the M command line that sends a tag's output into a global kept per server job, then
 * walks that global with $o until it returns an empty subscript.
 */
#include "webgateway/wa_template_capture.h"

#include "webgateway/wa_quoting.h"

namespace kovra {

std::string CaptureCommand(std::string_view code, CaptureMode mode) {
  std::string command(kCaptureOpen);
  command += " u \"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\":";
  command += mode == CaptureMode::text ? "(\"wt\":/EOL=0)" : "(\"wb\")";
  command += " x \"" + DoubleQuotas(code) + "\" u $p";
  return command;
}

void ReadCapturedOutput(TTemplateConnection& connection, std::string& target) {
  for (std::string n = connection.Read("$o(^mtempKWA($j,\"\"))"); !n.empty();
       n = connection.Read("$o(^mtempKWA($j," + n + "))")) {
    target += connection.Read("$g(^mtempKWA($j," + n + "))");
  }
}

void RunCaptured(TTemplateConnection& connection, std::string_view code, CaptureMode mode, std::string& target) {
  connection.Execute(CaptureCommand(code, mode));
  ReadCapturedOutput(connection, target);
  // Nodes left behind here could be read again by the next capture in the same server job.
  connection.Kill("^mtempKWA($j)");
}

}  // namespace kovra
