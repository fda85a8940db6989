#include "HelpPages.h"

#include <set>
#include <sstream>

namespace vok::tools {

namespace {

// Text as man(7) shows it literally.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    if (c == '\n') out += "\\&";
  }
  return "\\&" + out;
}

std::string operandsOf(const std::string& command, const std::vector<OptionDef>& options) {
  std::string text;
  for (const OptionDef& option : options) {
    if (option.command != command || !isOperand(option)) continue;
    text += (option.traits & kRequired) != 0U ? " " + option.names : " [" + option.names + "]";
  }
  return text;
}

void manOptions(std::ostringstream& out, const std::string& command,
                const std::vector<OptionDef>& options) {
  for (const OptionDef& option : options) {
    if (option.command != command || isOperand(option)) continue;
    std::string names;
    for (const std::string& name : optionNames(option)) {
      names += (names.empty() ? "" : ", ") + std::string("\\fB") + roff(name) + "\\fR";
    }
    out << ".TP\n" << names;
    if (takesValue(option)) out << " \\fI" << roff(valueName(option)) << "\\fR";
    out << "\n" << roff(option.help) << "\n";
  }
}

// Every option name of `command`, and of the program when `global`.
std::string namesOf(const std::string& command, const std::vector<OptionDef>& options) {
  std::string names;
  for (const OptionDef& option : options) {
    if ((option.command != command && !option.command.empty()) || isOperand(option)) continue;
    for (const std::string& name : optionNames(option)) names += " " + name;
  }
  return names + " --help";
}

// The words that may follow `path`: its subcommands, then its options.
std::string wordsAfter(const std::string& path, const std::vector<CommandDef>& commands,
                       const std::vector<OptionDef>& options) {
  std::string words;
  for (const CommandDef& command : commands) {
    const auto space = command.path.rfind(' ');
    const std::string parent = space == std::string::npos ? "" : command.path.substr(0, space);
    if (parent == path && !command.help.empty()) {
      words += " " + command.path.substr(space == std::string::npos ? 0 : space + 1);
    }
  }
  return words + namesOf(path, options);
}

// Shell text shared by both scripts: finds the command the words so far
// name (skipping the values of options that take one) and offers what may
// follow it.
std::string commonBody(const std::vector<CommandDef>& commands,
                       const std::vector<OptionDef>& options) {
  std::set<std::string> takes;
  for (const OptionDef& option : options) {
    if (isOperand(option) || !takesValue(option)) continue;
    for (const std::string& name : optionNames(option)) takes.insert(name);
  }
  std::ostringstream out;
  out << "  local takes=\"";
  for (const std::string& name : takes) out << " " << name;
  out << " \" paths=\"";
  for (const CommandDef& command : commands) {
    if (!command.help.empty()) out << ":" << command.path;
  }
  out << ":\" command=\"\" candidate word i\n"
      << "  for ((i = first; i < current; i++)); do\n"
      << "    word=${list[i]}\n"
      << "    if [[ $takes == *\" $word \"* ]]; then ((i++)); continue; fi\n"
      << "    [[ $word == -* ]] && continue\n"
      << "    candidate=${command:+$command }$word\n"
      << "    [[ $paths == *\":$candidate:\"* ]] && command=$candidate\n"
      << "  done\n"
      << "  case $command in\n";
  out << "    '') offered='" << wordsAfter("", commands, options) << "' ;;\n";
  for (const CommandDef& command : commands) {
    if (command.help.empty()) continue;
    out << "    '" << command.path << "') offered='" << wordsAfter(command.path, commands, options)
        << "' ;;\n";
  }
  out << "  esac\n";
  return out.str();
}

}  // namespace

std::string manPage(const std::vector<CommandDef>& commands, const std::vector<OptionDef>& options,
                    const std::string& version) {
  std::ostringstream out;
  out << ".TH VOK 1 \"\" \"vok " << roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\nvok \\- " << roff(programSummary()) << "\n"
      << ".SH SYNOPSIS\n\\fBvok\\fR [\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR "
         "[\\fIOPTIONS\\fR] [\\fIOPERANDS\\fR]\n"
      << ".SH GLOBAL OPTIONS\nThey may stand before or after the command.\n";
  manOptions(out, "", options);
  out << ".SH COMMANDS\n";
  for (const CommandDef& command : commands) {
    if (command.help.empty()) continue;
    out << ".SS \"vok " << roff(command.path) << roff(operandsOf(command.path, options)) << "\"\n"
        << roff(command.help) << "\n";
    for (const OptionDef& option : options) {
      if (option.command == command.path && isOperand(option)) {
        out << ".TP\n\\fI" << roff(option.names) << "\\fR\n" << roff(option.help) << "\n";
      }
    }
    manOptions(out, command.path, options);
  }
  out << ".SH NOTES\n.nf\n" << roff(programFooter()) << "\n.fi\n";
  return out.str();
}

std::string completionScript(const std::string& shell, const std::vector<CommandDef>& commands,
                             const std::vector<OptionDef>& options) {
  std::ostringstream out;
  if (shell == "zsh") {
    out << "#compdef vok\n"
        << "# vok completion zsh > \"${fpath[1]}/_vok\", or: source <(vok completion zsh)\n"
        << "_vok() {\n"
        << "  local -a list=(\"${words[@]}\")\n"
        << "  local first=2 current=$CURRENT offered\n"
        << commonBody(commands, options) << "  compadd -- ${=offered}\n"
        << "  [[ -n $command ]] && _files\n"
        << "}\n"
        << "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then _vok \"$@\"; "
           "else compdef _vok vok; fi\n";
    return out.str();
  }
  out << "# vok completion bash > ~/.local/share/bash-completion/completions/vok,\n"
      << "# or: source <(vok completion bash)\n"
      << "_vok() {\n"
      << "  local -a list=(\"${COMP_WORDS[@]}\")\n"
      << "  local first=1 current=$COMP_CWORD offered cur=${COMP_WORDS[COMP_CWORD]}\n"
      << commonBody(commands, options) << "  COMPREPLY=($(compgen -W \"$offered\" -- \"$cur\"))\n"
      << "  if [[ -n $command && $cur != -* ]]; then COMPREPLY+=($(compgen -f -- \"$cur\")); "
         "fi\n"
      << "}\n"
      << "complete -o filenames -F _vok vok\n";
  return out.str();
}

}  // namespace vok::tools
