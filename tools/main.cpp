// vok: objects of the storage service from the command line, on the
// library's public API; plus a local emulator of the service and a demo.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "CommandLine.h"
#include "Commands.h"
#include "HelpPages.h"
#include "Interrupts.h"
#include "OptionTable.h"
#include "ProgressMeter.h"
#include "SettingSources.h"
#include "demo/DemoRun.h"
#include "vok/VOKLog.h"

namespace {

using namespace vok::tools;

// A flag that would carry the secret itself: refused before anything else
// looks at the command line, with a line that never holds its value (nor
// the flag's own "=VALUE"), since flags show in process lists and shell
// histories.
bool isSecretFlag(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  // Without a "=" find() gives npos and substr() keeps the whole argument, so "--secret-file" and
  // "--secret-file=x" both come out as "secret-file".
  const std::string_view name = arg.substr(0, arg.find('='));
  // Matching the prefix also refuses spellings such as "--secret-key=abc"; "secret-file" passes
  // because it carries a path.
  return name.rfind("secret", 0) == 0 && name != "secret-file";
}

// The (innermost) subcommand the command line chose, else the program.
CLI::App* chosen(CLI::App& app) {
  // get_subcommands() without a filter returns the subcommands that were parsed, so each round
  // steps one level down: program, "uploads", "abort". An empty list leaves deeper false and ends
  // the walk; before parsing that gives the program itself.
  CLI::App* command = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (CLI::App* sub : command->get_subcommands()) {
      command = sub;
      deeper = true;
      break;
    }
  }
  return command;
}

// "vok", "vok get", "vok uploads abort".
std::string commandName(CLI::App* command) {
  // Built from the inside out: "abort" becomes "uploads abort", then "vok uploads abort" at the
  // root, whose parent is null.
  std::string name = command->get_name();
  for (CLI::App* up = command->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return name;
}

// Cuts the "Usage:" line out of the help CLI11 renders, so errors and help agree. A subcommand's
// help() puts the given prefix before its own name, hence the parent's full name; the program has
// no parent and takes the plain call.
std::string usageLine(CLI::App& app, CLI::App* command) {
  const std::string help =
      command == &app ? app.help() : command->help(commandName(command->get_parent()));
  // If the rendered help has no such line, the fixed text below stands in for it.
  const auto at = help.find("Usage:");
  if (at == std::string::npos) return "Usage: vok [OPTIONS] COMMAND";
  return help.substr(at, help.find('\n', at) - at);
}

// Reports a misuse on standard error, with the usage line of the innermost command that was
// parsed, and returns the exit status for main() to pass on. The reason is printed as it stands,
// so callers must keep operands and secrets out of it.
int usageError(CLI::App& app, const std::string& reason) {
  CLI::App* command = chosen(app);
  const std::string name = commandName(command);
  std::cerr << "vok: " << reason << "\n"
            << usageLine(app, command) << "\n"
            << "Run \"" << name << " --help\" for more.\n";
  return kExitUsage;
}

// Whether an unknown option may be named in a message: "--colour", "-c";
// anything else ("-Qz7x...", "--Qz7x...") may be a secret typed in the
// wrong place.
bool nameable(std::string_view option) {
  const bool twoDashes = option.rfind("--", 0) == 0;
  const std::string_view name = option.substr(twoDashes ? 2 : 1);
  if (!twoDashes) {
    return name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) != 0;
  }
  return !name.empty() && name.size() <= 32 && name.front() >= 'a' && name.front() <= 'z' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// What the command line holds that nothing took. Flags are named (without
// any "=VALUE") when they read as flags; operands are only counted, since
// one may be a secret typed in the wrong place.
std::optional<std::string> leftOver(CLI::App& app) {
  const std::vector<std::string> extras = app.remaining(true);
  if (extras.empty()) return std::nullopt;
  std::size_t operands = 0;
  for (const std::string& extra : extras) {
    if (extra.size() > 1 && extra.front() == '-') {
      const std::string option = extra.substr(0, extra.find('='));
      return nameable(option) ? "unknown option " + option
                              : std::string("an unknown option (not repeated here)");
    }
    ++operands;
  }
  if (chosen(app) == &app) return std::string("the first operand names no command (see --help)");
  return std::to_string(operands) + " operand" + (operands == 1 ? "" : "s") + " more than \"" +
         commandName(chosen(app)).substr(4) + "\" takes (not repeated here)";
}

// CLI11's message without any value given as --NAME=VALUE, which it quotes
// for a flag given a value or a value that does not convert: the value may
// be the secret, typed where a flag was meant.
std::string withoutValues(std::string message, int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.size() < 2 || arg.front() != '-' || eq == std::string_view::npos) continue;
    const std::string value(arg.substr(eq + 1));
    // Shorter values would match words of the message itself.
    if (value.size() < 4) continue;
    constexpr std::string_view kHidden = "(not repeated)";
    for (auto at = message.find(value); at != std::string::npos;
         at = message.find(value, at + kHidden.size())) {
      message.replace(at, value.size(), kHidden);
    }
  }
  return message;
}

std::string noCommand(CLI::App& app) {
  if (!app.remaining().empty()) return "the first operand names no command (see --help)";
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (!sub->get_group().empty()) names += " " + sub->get_name();
  }
  return "a command is required, one of:" + names;
}

// The program's own options, as its help lists them, for the help of each
// subcommand: they may stand before or after the subcommand's name. Those
// the subcommand has of its own (serve's --signature) are left out: after
// its name, its own is the one that counts.
std::string globalOptionsText(CLI::App& app, const CLI::App& sub) {
  const std::string help = app.help();
  const auto start = help.find("Options:\n");
  const auto end = help.find("\nSubcommands:");
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string text;
  std::string_view block(help);
  block = block.substr(start + 9, end - start - 9);
  while (!block.empty()) {
    const std::string_view line = block.substr(0, block.find('\n'));
    block.remove_prefix(std::min(block.size(), line.size() + 1));
    if (line.find("--help") != std::string_view::npos ||
        line.find("--version") != std::string_view::npos || line.empty()) {
      continue;
    }
    const auto name = line.find("--");
    if (name != std::string_view::npos) {
      const std::string flag(line.substr(name, line.find_first_of(" =", name) - name));
      if (sub.get_option_no_throw(flag) != nullptr) continue;
    }
    text += std::string(line) + "\n";
  }
  return "Global options (before or after the command):\n" + text;
}

using Commands = std::map<std::string, CLI::App*>;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void addOption(CLI::App& command, const OptionDef& def) {
  CLI::Option* option = std::visit(
      Overloaded{[&](bool* flag) { return command.add_flag(def.names, *flag, def.help); },
                 [&](auto* value) { return command.add_option(def.names, *value, def.help); }},
      def.target);
  if ((def.traits & kRequired) != 0U) option->required();
  if ((def.traits & kShowDefault) != 0U) option->capture_default_str();
  if ((def.traits & kExistingFile) != 0U) option->check(CLI::ExistingFile);
  if ((def.traits & kOneValueEach) != 0U) option->allow_extra_args(false);
}

// The program and its commands, from the tables; each command by its path
// ("put", "uploads abort"), the program itself as "".
Commands buildCommandLine(CLI::App& app, AllOptions& all) {
  app.name("vok");
  app.footer(programFooter());
  app.require_subcommand(1);
  app.fallthrough();
  // Left-over arguments are reported by leftOver(), which never repeats an
  // operand; CLI11's own message would.
  app.allow_extras();
  app.set_version_flag("--version", std::string("vok ") + VOK_VERSION);
  // Later options win, so a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  Commands commands{{"", &app}};
  for (const CommandDef& def : commandTable()) {
    const auto space = def.path.rfind(' ');
    CLI::App* parent = space == std::string::npos ? &app : commands.at(def.path.substr(0, space));
    CLI::App* sub = parent->add_subcommand(
        space == std::string::npos ? def.path : def.path.substr(space + 1), def.help);
    if (def.help.empty()) sub->group("");
    commands[def.path] = sub;
  }
  const std::vector<OptionDef> table = optionTable(all);
  for (const OptionDef& def : table) {
    // A command whose own -h means something else keeps --help alone.
    const auto names = optionNames(def);
    if (std::find(names.begin(), names.end(), "-h") != names.end()) {
      commands.at(def.command)->set_help_flag("--help", "Print this help message and exit");
    }
  }
  for (const OptionDef& def : table) addOption(*commands.at(def.command), def);
  for (const OptionDef& def : table) {
    if (def.excludes.empty()) continue;
    CLI::App* command = commands.at(def.command);
    command->get_option(optionNames(def).back())->excludes(command->get_option(def.excludes));
  }
  for (const auto& [path, command] : commands) {
    if (!path.empty()) command->footer(globalOptionsText(app, *command));
  }
  return commands;
}

int runCompletion(const CompletionOptions& options) {
  if (options.shell != "bash" && options.shell != "zsh") {
    throw UsageError("completion wants bash or zsh, not \"" + options.shell + "\"");
  }
  AllOptions scratch;
  std::cout << completionScript(options.shell, commandTable(), optionTable(scratch));
  return kExitOk;
}

int runManPage() {
  AllOptions scratch;
  std::cout << manPage(commandTable(), optionTable(scratch), VOK_VERSION);
  return kExitOk;
}

// --exclude and --include in the order given, as (include, pattern).
std::vector<std::pair<bool, std::string>> orderedFilters(const CLI::App& command) {
  std::vector<std::pair<bool, std::string>> filters;
  std::map<const CLI::Option*, std::size_t> taken;
  for (const CLI::Option* option : command.parse_order()) {
    const bool include = option->check_lname("include");
    if (!include && !option->check_lname("exclude")) continue;
    std::size_t& at = taken[option];
    if (at < option->results().size()) filters.emplace_back(include, option->results()[at++]);
  }
  return filters;
}

void refuseTreeOptions(const TreeOptions& tree) {
  if (!tree.filters.empty() || tree.dryrun || tree.checksum || tree.json) {
    throw UsageError("--exclude, --include, --dryrun, --checksum and --json go with -r");
  }
}

// Runs the command that was parsed; the subcommand of a command first.
int dispatch(const Commands& commands, AllOptions& all) {
  const GlobalOptions& global = all.global;
  const std::vector<std::pair<std::string, std::function<int()>>> runs{
      {"put",
       [&] {
         if (all.put.recursive) return runPutTree(global, all.put);
         refuseTreeOptions(all.put.tree);
         return runPut(global, all.put);
       }},
      {"get",
       [&] {
         if (all.get.recursive) return runGetTree(global, all.get);
         refuseTreeOptions(all.get.tree);
         return runGet(global, all.get);
       }},
      {"sync", [&] { return runSync(global, all.sync); }},
      {"stat", [&] { return runStat(global, all.stat); }},
      {"ls",
       [&] {
         return all.list.target.empty() ? runListBuckets(global, all.list)
                                        : runList(global, all.list);
       }},
      {"uploads abort", [&] { return runAbortUpload(global, all.abort); }},
      {"uploads",
       [&] {
         if (all.uploads.target.empty()) throw UsageError("uploads wants BUCKET[/PREFIX]");
         return runUploads(global, all.uploads);
       }},
      {"cp", [&] { return runCopy(global, all.copy); }},
      {"mv", [&] { return runMove(global, all.move); }},
      {"rm",
       [&] {
         return all.remove.recursive ? runRemoveTree(global, all.remove)
                                     : runRemove(global, all.remove);
       }},
      {"mb", [&] { return runMakeBucket(global, all.makeBucket); }},
      {"rb", [&] { return runRemoveBucket(global, all.removeBucket); }},
      {"url", [&] { return runUrl(global, all.url); }},
      {"serve", [&] { return runServe(global, all.serve); }},
      {"demo",
       [&] {
         VOKLog::enableLog(global.verbose);
         return vok::demo::runDemo(std::cout);
       }},
      {"completion", [&] { return runCompletion(all.completion); }},
      {"manpage", [] { return runManPage(); }},
  };
  for (const auto& [path, run] : runs) {
    if (commands.at(path)->parsed()) return run();
  }
  throw UsageError(noCommand(*commands.at("")));
}

// Parses and checks the command line and resolves the settings; the exit
// status when the run ends here.
std::optional<int> parseCommandLine(CLI::App& app, AllOptions& all, int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (isSecretFlag(argv[i])) {
      return usageError(app,
                        "a secret is never taken from the command line, where process lists "
                        "show it: set VOK_SECRET_ACCESS_KEY or name a file with --secret-file");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    if (chosen(app) == &app) return usageError(app, noCommand(app));
    return usageError(app, withoutValues(e.what(), argc, argv));
  }
  if (const auto extra = leftOver(app)) return usageError(app, *extra);
  for (const auto& [path, tree] : {std::pair{"put", &all.put.tree}, std::pair{"get", &all.get.tree},
                                   std::pair{"sync", &all.sync.tree}}) {
    tree->filters = orderedFilters(*app.get_subcommand(path));
  }
  all.global.aclGiven = app.get_option("--acl")->count() > 0;
  setQuiet(all.global.quiet);
  try {
    resolveSettings([&](const std::string& flag) { return app.get_option(flag)->count() > 0; },
                    all.global);
  } catch (const UsageError& e) {
    return usageError(app, e.what());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the library or the emulator starts a thread.
  blockTerminationSignals();

  CLI::App app{programSummary()};
  AllOptions all;
  const Commands commands = buildCommandLine(app, all);
  if (const auto status = parseCommandLine(app, all, argc, argv)) return *status;
  try {
    return dispatch(commands, all);
  } catch (const UsageError& e) {
    return usageError(app, e.what());
  } catch (const std::exception& e) {
    std::cerr << "vok: " << e.what() << "\n";
    return kExitFailure;
  }
}
