// Every command and option of the program, in one table: the command line
// is built from it, and so are the man page and the shell completions, so
// none of them can drift from --help.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CommandLine.h"

namespace vok::tools {

// What each command's options fill in.
struct AllOptions {
  GlobalOptions global;
  PutOptions put;
  GetOptions get;
  StatOptions stat;
  ListOptions list;
  UploadsOptions uploads;
  AbortOptions abort;
  CopyOptions copy;
  RemoveOptions remove;
  UrlOptions url;
  SyncOptions sync;
  ServeOptions serve;
  CompletionOptions completion;
  MakeBucketOptions makeBucket;
  RemoveBucketOptions removeBucket;
  MoveOptions move;
};

struct CommandDef {
  std::string path;  // "put", "uploads abort"
  std::string help;  // empty: a command the help does not list
};

using OptionTarget =
    std::variant<bool*, int*, std::int64_t*, std::string*, std::vector<std::string>*>;

enum OptionTrait : unsigned {
  kRequired = 1U,      // an operand that must be given
  kShowDefault = 2U,   // the help shows the default value
  kExistingFile = 4U,  // the value names a file that exists
  kOneValueEach = 8U,  // a repeatable option that takes one value each time it is given
};

struct OptionDef {
  OptionDef(std::string command_, std::string names_, std::string help_, OptionTarget target_,
            unsigned traits_ = 0, std::string excludes_ = {})
      : command(std::move(command_)),
        names(std::move(names_)),
        help(std::move(help_)),
        target(target_),
        traits(traits_),
        excludes(std::move(excludes_)) {}

  std::string command;  // "" for the program's own (global) options
  std::string names;    // "-r,--recursive", "--host", or an operand's "FILE"
  std::string help;
  OptionTarget target;
  unsigned traits = 0;
  std::string excludes;  // an option of the same command that may not come with this one
};

// The program's one-line description, and the text after its options.
std::string programSummary();
std::string programFooter();

std::vector<CommandDef> commandTable();
std::vector<OptionDef> optionTable(AllOptions& all);

// The names of an option ("-r,--recursive" gives "-r" and "--recursive").
std::vector<std::string> optionNames(const OptionDef& option);
// Whether the option is an operand (no leading "-").
bool isOperand(const OptionDef& option);
// Whether it takes a value (all but flags).
bool takesValue(const OptionDef& option);
// "TEXT", "INT" and so on, as the help names a value.
std::string valueName(const OptionDef& option);

}  // namespace vok::tools
