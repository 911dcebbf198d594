// The start of kovrati before any window: the instance, the command line, the words
// sent to running copies, and whether the service program is there.
#pragma once

#include <string>
#include <vector>

#include "tools/admin/ti_settings.h"

namespace kovra {

// `InstallName` of kovra.ini in the installation folder, cleaned as the service cleans
// it; "KOVRA" when the file or the key is missing.
std::string ti_instance_name(const std::string& install_folder);

enum class TiStartAction { send_word, refuse, run };

struct TiStartPlan {
  TiStartAction action = TiStartAction::run;
  std::string word;     // for send_word
  std::string message;  // for refuse: the text to show before the program ends
};

// "/stop" and "/quit" send their word; otherwise the program runs unless the service
// program is missing (not executable) and "/nowarn" was not given.
TiStartPlan ti_plan_start(const std::vector<std::string>& arguments, const std::string& install_folder,
                          const std::string& instance);

// Sends the word to the instance's running copies; the exit code (0).
int ti_send_to_copies(const std::string& instance, const std::string& word);

}  // namespace kovra
