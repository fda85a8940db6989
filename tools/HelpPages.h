// The man page and the shell completion scripts, written from the tables of
// OptionTable.h that --help is built from.
#pragma once

#include <string>
#include <vector>

#include "OptionTable.h"

namespace vok::tools {

// vok(1) in man(7) markup.
std::string manPage(const std::vector<CommandDef>& commands, const std::vector<OptionDef>& options,
                    const std::string& version);
// A completion script for "bash" or "zsh".
std::string completionScript(const std::string& shell, const std::vector<CommandDef>& commands,
                             const std::vector<OptionDef>& options);

}  // namespace vok::tools
