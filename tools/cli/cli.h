// cli.h - the command lines of Velmor's tools (ldvtool, and the daemon
// after it): a program with global options and commands, each command with
// its own options and arguments, parsed by CLI11 in the usual forms:
//   --wait=500  --wait 500  -w 500  -w500   (a value)
//   --all  -a                               (a flag)
// Global options stand before or after the command. What CLI11 itself would
// say is turned into the tools' own words: "--wait needs a number", and for
// an unknown command or option "did you mean ...". The values are handed
// over as the text given; each command checks and converts its own, so that
// its message can say what a good value looks like.
//
// This header does not include CLI11: the tools' files build without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace toolcli {

// The candidate closest to `word` when it is close enough to be a typing
// mistake (a few letters off, one pair swapped); nullopt otherwise.
std::optional<std::string> Closest(const std::string& word, const std::vector<std::string>& candidates);

// "; did you mean 'list'?" for Closest(), or "" when nothing is close.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// The options and arguments of one command, or the program's global ones.
// Names are CLI11's: "-w,--wait" (a short and a long name) or "--html".
class Options {
 public:
  // A flag: true when given.
  Options& Flag(const std::string& names, bool* given);
  // One value; given twice, the last counts. `needs` completes the message
  // for a missing value: "--wait " + needs, e.g. "needs a number".
  Options& Value(const std::string& names, std::optional<std::string>* value, const std::string& needs);
  // A value that may be given more than once, in the order given.
  Options& Values(const std::string& names, std::vector<std::string>* values, const std::string& needs);
  // The words that are not options (a command without them: every word is
  // an error).
  Options& Arguments(std::vector<std::string>* words);
  // Every word after the command, options included, unparsed (a command
  // that only says it is not available here).
  Options& Rest(std::vector<std::string>* words);

  struct Item {
    enum Kind { kFlag, kValue, kValues, kArguments, kRest } kind;
    std::string names, needs;
    void* target;
  };
  const std::vector<Item>& Items() const { return items_; }

 private:
  std::vector<Item> items_;
};

struct Parsed {
  std::string command;  // the command named, "" when none
  bool help = false;    // -h or --help anywhere: show the help (of `command` when named)
  bool version = false; // --version anywhere
  std::string error;    // a usage error, "" when the line is good
};

class Program {
 public:
  explicit Program(std::string name);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Options& Global() { return global_; }
  Options& Command(const std::string& name);

  // Parses the words after the program's name. Help and version win over
  // every error; the options' targets are set only when `error` is empty.
  Parsed Parse(const std::vector<std::string>& words);

 private:
  std::string name_;
  Options global_;
  std::vector<std::pair<std::string, std::unique_ptr<Options>>> commands_;
};

}  // namespace toolcli
