// What --help says is what the README's command list, the man page and the
// shell completions say: every command, operand and option of --help is in
// each of them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "TempDir.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

// One command as --help tells it.
struct HelpedCommand {
  std::vector<std::string> operands;
  std::vector<std::string> options;  // each option's longest name
};

class HelpPages : public ::testing::Test {
 protected:
  std::string help(const std::string& command) const {
    std::vector<std::string> argv{kVok};
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
    argv.push_back("--help");
    const Finished f = run(argv, baseEnvironment(dir_.path()), dir_.path());
    EXPECT_EQ(f.status, 0) << command << ": " << f.err;
    return f.out;
  }

  // The first word of each line of the section headed `title` ("Options:").
  static std::vector<std::string> section(const std::string& text, const std::string& title) {
    std::vector<std::string> firsts;
    bool inside = false;
    for (const std::string& line : lines(text)) {
      if (line == title) {
        inside = true;
      } else if (inside && (line.empty() || line.front() != ' ')) {
        break;
      } else if (inside) {
        std::istringstream words(line);
        std::string first;
        // A long description goes on in a line of its own, deeper in.
        if (line.rfind("   ", 0) != 0 && words >> first) firsts.push_back(first);
      }
    }
    return firsts;
  }

  static std::string longest(const std::string& names) {
    std::string best;
    std::istringstream parts(names);
    for (std::string name; std::getline(parts, name, ',');) {
      if (name.size() > best.size()) best = name;
    }
    return best;
  }

  // Every command (with its subcommands) and what --help lists for it; the
  // program's own options under "".
  std::map<std::string, HelpedCommand> commands() const {
    std::map<std::string, HelpedCommand> all;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
      const std::string command = todo.back();
      todo.pop_back();
      const std::string text = help(command);
      HelpedCommand& helped = all[command];
      for (const std::string& operand : section(text, "Positionals:")) {
        helped.operands.push_back(operand);
      }
      for (const std::string& names : section(text, "Options:")) {
        const std::string name = longest(names);
        if (name != "--help" && name != "--version") helped.options.push_back(name);
      }
      for (const std::string& sub : section(text, "Subcommands:")) {
        todo.push_back(command.empty() ? sub : command + " " + sub);
      }
    }
    return all;
  }

  TempDir dir_;
};

// The README's block of "    vok COMMAND ..." lines, each under the longest
// command it starts with, and the whole section around it.
std::map<std::string, std::string> readmeLines(const std::set<std::string>& commands,
                                               std::string& sectionText) {
  const std::string readme = readFile(VOK_README_PATH);
  const auto start = readme.find("## The command-line program");
  const auto end = readme.find("\n## ", start + 1);
  sectionText = readme.substr(start, end - start);
  std::map<std::string, std::string> found;
  for (const std::string& line : lines(sectionText)) {
    std::string best;
    for (const std::string& command : commands) {
      const std::string lead = "    vok " + command;
      if (line.rfind(lead, 0) == 0 && (line.size() == lead.size() || line[lead.size()] == ' ') &&
          command.size() > best.size()) {
        best = command;
      }
    }
    if (!best.empty()) found[best] += line + "\n";
  }
  return found;
}

TEST_F(HelpPages, TheReadmeListsEveryCommandOperandAndOptionOfHelp) {
  const auto helped = commands();
  std::set<std::string> names;
  for (const auto& [command, what] : helped) {
    if (!command.empty()) names.insert(command);
  }
  ASSERT_GT(names.size(), 8U);
  std::string sectionText;
  const auto listed = readmeLines(names, sectionText);
  for (const auto& [command, what] : helped) {
    if (command.empty()) {
      for (const std::string& option : what.options) {
        EXPECT_NE(sectionText.find("`" + option), std::string::npos)
            << "the README's command-line section never names " << option;
      }
      continue;
    }
    const auto line = listed.find(command);
    ASSERT_NE(line, listed.end()) << "the README lists no \"vok " << command << "\"";
    for (const std::string& word : what.operands) {
      EXPECT_NE(line->second.find(word), std::string::npos) << word << " in: " << line->second;
    }
    for (const std::string& option : what.options) {
      EXPECT_NE(line->second.find(option), std::string::npos) << option << " in: " << line->second;
    }
  }
}

TEST_F(HelpPages, TheManPageHoldsEveryCommandAndOptionOfHelp) {
  const Finished page = run({kVok, "manpage"}, baseEnvironment(dir_.path()), dir_.path());
  ASSERT_EQ(page.status, 0) << page.err;
  const auto escaped = [](std::string text) {
    for (auto at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) {
      text.replace(at, 1, "\\-");
    }
    return text;
  };
  EXPECT_EQ(page.out.rfind(".TH VOK 1", 0), 0U) << page.out.substr(0, 200);
  for (const auto& [command, what] : commands()) {
    if (!command.empty()) {
      EXPECT_NE(page.out.find(".SS \"vok \\&" + escaped(command)), std::string::npos) << command;
    }
    for (const std::string& option : what.options) {
      EXPECT_NE(page.out.find("\\fB\\&" + escaped(option) + "\\fR"), std::string::npos)
          << command << " " << option;
    }
  }
}

// What bash's completion offers for the words typed so far (the last one
// being completed).
std::set<std::string> bashOffers(const std::filesystem::path& dir, const std::string& typed) {
  const std::string script =
      "source <(\"$VOK\" completion bash) || exit 3\n"
      "read -r -a COMP_WORDS <<< \"$TYPED\"\n"
      "[[ $TYPED == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_vok\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  Environment env = baseEnvironment(dir);
  env["VOK"] = kVok;
  env["TYPED"] = typed;
  const Finished f = run({"/bin/bash", "-c", script}, env, dir);
  EXPECT_EQ(f.status, 0) << f.err;
  const auto offered = lines(f.out);
  return {offered.begin(), offered.end()};
}

TEST_F(HelpPages, BashCompletionOffersTheCommandsAndOptionsOfHelp) {
  const auto helped = commands();
  // After the program's name: every command and global option.
  const auto first = bashOffers(dir_.path(), "vok ");
  for (const auto& [command, what] : helped) {
    if (!command.empty() && command.find(' ') == std::string::npos) {
      EXPECT_EQ(first.count(command), 1U) << command;
    }
  }
  for (const std::string& option : helped.at("").options) EXPECT_EQ(first.count(option), 1U);
  // After a command: its options and the global ones.
  for (const auto& [command, what] : helped) {
    if (command.empty()) continue;
    const auto offered = bashOffers(dir_.path(), "vok " + command + " --");
    for (const std::string& option : what.options) {
      EXPECT_EQ(offered.count(option), 1U) << command << " " << option;
    }
    EXPECT_EQ(offered.count("--host"), 1U) << command;
  }
  // The value of an option that takes one names no command.
  struct Case {
    std::string typed;
    std::string word;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{"vok --host put g", "get", true},
                                         {"vok --verbose ls -", "--long", true},
                                         {"vok uploads a", "abort", true},
                                         {"vok uploads abort --j", "--json", false},
                                         {"vok put --js", "--jobs", false}}) {
    EXPECT_EQ(bashOffers(dir_.path(), c.typed).count(c.word), c.offered ? 1U : 0U) << c.typed;
  }
}

TEST_F(HelpPages, CompletionWantsAKnownShell) {
  const Finished zsh = run({kVok, "completion", "zsh"}, baseEnvironment(dir_.path()), dir_.path());
  ASSERT_EQ(zsh.status, 0) << zsh.err;
  EXPECT_EQ(zsh.out.rfind("#compdef vok\n", 0), 0U);
  const Finished fish =
      run({kVok, "completion", "fish"}, baseEnvironment(dir_.path()), dir_.path());
  EXPECT_EQ(fish.status, 2);
  EXPECT_NE(fish.err.find("bash or zsh"), std::string::npos) << fish.err;
}

}  // namespace
}  // namespace vok::test
