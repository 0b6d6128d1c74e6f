#pragma once
// The backup export, for the controller's own sources (backup_export.cpp holds it).

#include <string>
#include <velsora/controller/controller.hpp>

namespace velsora::controller {

CommandResponse backup_export_command(AppController& c, const std::string& passphrase);

}  // namespace velsora::controller
