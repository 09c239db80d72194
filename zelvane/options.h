// The command-line option parser.
//
// Every option is a flag with a long and a one-letter name. On the command line a flag is
// written with one or two hyphens under either name ("-c", "--c", "-console", "--console") and
// may carry a truth value after an equals sign ("-c=false"). Parsing stops at the first
// argument that is not an option ("-" alone is an argument) or after "--".
#pragma once

#include <string>
#include <vector>

namespace zelvane {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag. `target` starts false and must outlive the set.
  void Flag(bool* target, const char* longName, const char* shortName, const char* help);

  enum class Outcome {
    Parsed,    // options taken; Args() holds the rest
    Help,      // "h" or "help" given: the list was written, end with status 0
    Rejected,  // a bad option: the message and the list were written, end with status 2
  };
  // Parses `args` (the program name not included). Messages and the option list go to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::string& err);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // The list of options: "Usage of <program>:" and one line per flag.
  std::string List() const;

 private:
  struct option {
    bool* target;
    std::string longName, shortName, help;
  };
  const option* find(const std::string& name) const;

  std::string program_;
  std::vector<option> options_;
  std::vector<std::string> rest_;
};

}  // namespace zelvane
