// Online backup of chosen databases into one compressed, checksummed backup file, the
// reading of such a file's header, and the restore of a running instance from it with
// the journal replayed from the backup's mark. Each runs in the calling engine process;
// failures are result texts, M errors and terminations pass through after the clean-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kovra {

// Where the R flag's progress lines go: one call per line (the caller adds the end).
using BackupReport = std::function<void(std::string_view line)>;

// Flags F, D, R, T; databases is a comma-separated list of names (empty: every mounted
// database that is not auto-created). The empty string on success, the error code, or
// the notice that the journal truncation was not asked for.
std::string rt_backup_run(std::string_view flags, const std::string& path, std::string_view databases,
                          const BackupReport& report);
// "0,Kovra backup file,FULL|DIFF,<id>,<D>,<date>" or "1,...", "2,...", "3,...".
std::string rt_backup_file_info(const std::string& path);
// The file's database names joined by ","; the same error texts as rt_backup_file_info.
std::string rt_backup_check_file(const std::string& path);

// Flags F, D, J, S, R. The empty string on success, else the error code.
std::string rt_restore_run(std::string_view flags, const std::string& path, const BackupReport& report);

// What a backup does between its modified and its finish phase: nothing, until a test
// installs a step that changes the database there.
struct BackupPhaseStep {
  void (*between_phases)();
};
BackupPhaseStep& rt_backup_phase_step();

}  // namespace kovra
