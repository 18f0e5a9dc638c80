/*
 * Stores each option as a closure over a caller-owned target, then walks the argument list once
 * and writes every value through its closure. The string and duration forms differ only in that
 * closure and their labels, so parsing needs no knowledge of types. Options must be registered
 * before parse runs, and their targets must outlive it. Targets set before an error or a help
 * request keep their new values.
 */
#include "pkg/platform/flags.hpp"

#include <algorithm>

#include "pkg/platform/quote.hpp"

namespace orv::platform {

void FlagSet::stringFlag(std::string name, std::string* target, std::string help) {
  // The default's text is taken now, before parsing can overwrite the target, so usage still shows
  // the default afterwards.
  flags_.push_back({std::move(name), "string", std::move(help), quoteText(*target), [target](std::string_view v) {
                      target->assign(v);
                      return true;
                    }});
}

void FlagSet::durationFlag(std::string name, Duration* target, std::string help) {
  flags_.push_back(
      {std::move(name), "duration", std::move(help), formatDuration(*target), [target](std::string_view v) {
         auto d = parseDuration(v);
         if (!d) return false;
         *target = *d;
         return true;
       }});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }

std::optional<std::string> FlagSet::given(std::string_view name) const {
  const Flag* flag = find(name);
  return flag == nullptr ? std::nullopt : flag->given;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&](std::string message) {
    r.outcome = Outcome::kError;
    r.message = std::move(message);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option: it ends the options and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name(arg);
    name.remove_prefix(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Splits at the first '=' only, so "-a=b=c" gives the name a and the value "b=c". The value
      // is cut before the name is shortened.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument even if it starts with '-'; advancing i keeps it from being read
      // again as an option.
      value = args[++i];
    }
    if (!flag->set(value)) {
      return fail("invalid value " + quoteText(value) + " for flag -" + std::string(name) + ": parse error");
    }
    flag->given = std::string(value);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " " + f->type + "\n    \t";
    for (char c : f->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += " (default " + f->defaultText + ")\n";
  }
  return out;
}

}  // namespace orv::platform
