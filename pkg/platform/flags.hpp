#pragma once
// A command-line option set in the style of the agent's usage text:
//   -name=value, -name value, --name=value, --name value
// Parsing stops at the first argument that is not an option or after "--";
// -h, -help and --help ask for the usage text.
//
// Not thread-safe; used once at start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/duration.hpp"

namespace orv::platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option; `target` holds the default and receives the value.
  void stringFlag(std::string name, std::string* target, std::string help);
  void durationFlag(std::string name, Duration* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;            // the parser's message for kError
    std::vector<std::string> rest;  // the arguments after the options
  };

  // Parses the arguments after the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // The text last given for option `name` on the command line, as it was
  // given; nothing when it was not given.
  std::optional<std::string> given(std::string_view name) const;

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string type;  // "string" or "duration"
    std::string help;
    std::string defaultText;
    std::function<bool(std::string_view)> set;  // false: the value does not parse
    std::optional<std::string> given = std::nullopt;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace orv::platform
