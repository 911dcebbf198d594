// Installing the instance as a systemd service: the unit kovra-<InstallName>.service in
// $KOVRA_UNIT_DIR (default /etc/systemd/system), run as the owner of the installation.
#pragma once

#include <string>

namespace kovra {

// Writes the unit; an existing one is left alone and fails the install. False with the
// reason in `message` (ending with a newline when the instance name failed).
bool svc_install(std::string& message);

// Removes the unit (a running service is asked to stop first when systemd manages it);
// a unit that is not there is not a failure.
bool svc_uninstall(std::string& message);

}  // namespace kovra
