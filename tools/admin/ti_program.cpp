/*
 * Works out what a start of the program is to do: send a word to running copies, refuse with a
 * message, or go on. ti_plan_start only decides and sends nothing itself; ti_send_to_copies does
 * the sending.
 */
#include "tools/admin/ti_program.h"

#include "platform/file_io.h"
#include "platform/folders.h"
#include "tools/admin/admin_settings.h"
#include "tools/admin/ti_controller.h"
#include "tools/admin/ti_messages.h"
#include "tools/admin/ti_service.h"

namespace kovra {

std::string ti_instance_name(const std::string& install_folder) {
  const std::string name = admin_instance_name(install_folder);
  return name.empty() ? kTiDefaultInstance : name;
}

TiStartPlan ti_plan_start(const std::vector<std::string>& arguments, const std::string& install_folder,
                          const std::string& instance) {
  TiStartPlan plan;
  const TiCommandLine mode = ti_parse_command_line(arguments);
  if (mode == TiCommandLine::stop || mode == TiCommandLine::quit) {
    plan.action = TiStartAction::send_word;
    plan.word = mode == TiCommandLine::stop ? kTiStopWord : kTiQuitWord;
    // Returns before the service program is looked for, so a word can be sent even where that
    // program is missing.
    return plan;
  }
  const std::string program = ti_service_program(install_folder);
  if (mode != TiCommandLine::run_without_warning && !platform_file_executable(program)) {
    plan.action = TiStartAction::refuse;
    plan.message = TrayController::not_found_message(instance, program);
  }
  return plan;
}

int ti_send_to_copies(const std::string& instance, const std::string& word) {
  std::string folder, error;
  // Without a run folder nothing is sent; the exit code does not tell this, nor how many copies
  // were reached.
  if (platform_run_folder(instance, folder, error)) ti_send_word(folder, word);
  return 0;
}

}  // namespace kovra
