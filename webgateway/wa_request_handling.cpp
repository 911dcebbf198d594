#include "webgateway/wa_request_handling.h"

#include <cctype>
#include <cerrno>
#include <optional>

#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "webgateway/wa_connection_limit.h"
#include "webgateway/wa_error_page.h"
#include "webgateway/wa_page_template.h"
#include "webgateway/wa_quoting.h"
#include "webgateway/wa_request_data.h"

namespace kovra {

namespace {

constexpr char kKillRequestData[] = "k %CGI,%KEY,^mtempKWA($j)";
constexpr char kCloseCapture[] = "c:$d(^$d(\"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\")) \"|STORE|^mtempKWA(\"_$j_\",\"\"\"\")\"";

// The page names the settings section only; where the connect went and why go to the log.
void connect_error_page(GatewayRun& run, const std::string& failure) {
  LogGatewayError("Failed to connect to Kovra server using " + run.section + " connection settings: " + failure);
  SendErrorPage(run, std::nullopt,
                "Failed to connect to Kovra server using " + run.section + " connection settings as described in kwa.ini.",
                true, 503);
}

// Connect and switch to the section's namespace; false with the error page made.
bool connect(GatewayRun& run) {
  auto connection = std::make_unique<TKvrConnect>();
  connection->SetHost(run.settings.ReadString(run.section, "Host"));
  connection->SetServerAddress(run.settings.ReadString(run.section, "Address"));
  connection->SetServerPort(int(settings_text_to_long(run.settings.ReadString(run.section, "Port"))));
  connection->SetNameSpace(run.settings.ReadString(run.section, "Database"));
  // Terminal output of M code outside a capture never reaches the page.
  connection->OnTerminalOutput = [](TKvrConnect&, const std::string&) {};
  run.connection = std::move(connection);
  try {
    run.connection->SetActive(true);
    run.connection->Execute("zn \"" + DoubleQuotas(run.connection->NameSpace()) + "\"");
  } catch (const std::exception& error) {
    connect_error_page(run, error.what());
    return false;
  }
  if (run.Connected()) return true;
  connect_error_page(run, "the server closed the connection");
  return false;
}

// The template file can be opened: 404 when it does not exist, 500 otherwise.
bool template_readable(GatewayRun& run) {
  int error = 0;
  const int fd = platform_file_open(run.template_path, FileAccess::read_only, error);
  if (fd >= 0) {
    platform_file_close(fd);
    return true;
  }
  SendUnreadTemplatePage(run, run.template_path, platform_error_text(error), error == ENOENT ? 404 : 500);
  return false;
}

// The settings file can be opened. Else the page names the file only, and where it lies
// on the server with the system's reason goes to the log.
bool settings_readable(GatewayRun& run, const std::string& path) {
  int error = 0;
  const int fd = platform_file_open(path, FileAccess::read_only, error);
  if (fd >= 0) {
    platform_file_close(fd);
    return true;
  }
  LogGatewayError("Failed to open settings file " + path + ": " + platform_error_text(error));
  SendErrorPage(run, std::nullopt, "Failed to open settings file " + path.substr(path.rfind('/') + 1) + ".", false,
                500);
  return false;
}

// Steps up to the page; each failure leaves its error page and returns.
void run_stages(GatewayRun& run, ConnectionSlot& slot, const GatewayPlace& place) {
  if (!settings_readable(run, place.settings_path)) return;
  run.template_path = run.request.Variable("PATH_TRANSLATED");
  const std::string path_info = run.request.Variable("PATH_INFO");
  const std::string directory = request_directory(path_info.empty() ? run.request.Variable("SCRIPT_NAME") : path_info);
  run.section = FindSettingsSection(run.settings, directory);
  if (run.section.empty()) {
    SendErrorPage(run, std::nullopt,
                  "Failed to determine KWA connection settings from kwa.ini file for \"" + directory +
                      "\" virtual subdirectory.",
                  true, 404);
    return;
  }
  if (slot.Take(run.settings, place.program_path) == ConnectionSlot::Outcome::timed_out) {
    SendErrorPage(run, std::nullopt,
                  "Failed to get a free connection slot within " + std::to_string(connection_wait_seconds(run.settings)) +
                      " seconds.",
                  true, 503);
    return;
  }
  if (!connect(run)) return;
  // The last page's data killed and this one's set in a few requests, not one a node.
  NodeBatch batch(
      kKillRequestData, [&](const std::string& commands) { run.connection->Execute(commands); },
      [&](const std::string& reference, const std::string& value) { run.connection->Write(reference, value); });
  try {
    StoreRequestData(run.request, run.settings, run.page,
                     [&](const std::string& reference, const std::string& value) { batch.Add(reference, value); });
    batch.Flush();
  } catch (const ERequestData& refused) {
    SendErrorPage(run, std::nullopt, refused.what(), true, refused.status());
    return;
  } catch (const std::exception&) {
    SendServerErrorPage(run, std::nullopt);
    return;
  }
  if (template_readable(run)) RunPageTemplate(run);
}

void clean_up(GatewayRun& run, ConnectionSlot& slot, const GatewayPlace& place) {
  if (run.Connected()) {
    try {
      run.connection->Execute(kCloseCapture);
    } catch (const std::exception&) {
      // The response goes out all the same.
    }
  }
  SendResponse(run.response, run.page, place.output_fd);
  if (run.Connected()) {
    try {
      run.connection->Execute(kKillRequestData);
    } catch (const std::exception&) {
      // The response has gone: the page stays unsent.
      SendServerErrorPage(run, std::nullopt);
    }
  }
  if (run.connection) {
    try {
      if (run.connection->Active()) run.connection->SetActive(false);
    } catch (const std::exception&) {
      // Closing a connection that broke: nothing more to do.
    }
    run.connection.reset();
  }
  slot.Release();
}

}  // namespace

GatewayPlace gateway_place() { return GatewayPlace{SettingsFileName(), platform_program_path(), kStdOutputFd}; }

std::string request_directory(std::string_view path) {
  path = path.substr(0, 260);
  const size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return {};
  std::string_view directory = path.substr(0, separator + 1);
  if (directory.size() >= 2 && directory[1] == ':' && std::isalpha(static_cast<unsigned char>(directory[0])))
    directory.remove_prefix(2);
  return std::string(directory.substr(0, 255));
}

void HandleRequest(const CgiRequest& request, HttpResponse& response, const GatewayPlace& place) {
  GatewayRun run(request, response, place.settings_path);
  ConnectionSlot slot;
  try {
    run_stages(run, slot, place);
  } catch (const std::exception&) {
    SendServerErrorPage(run, std::nullopt);
  }
  clean_up(run, slot, place);
}

}  // namespace kovra
