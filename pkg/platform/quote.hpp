#pragma once
// Texts quoted for people (diagnostics) and for JSON.

#include <string>
#include <string_view>

namespace orv::platform {

// A double-quoted text as diagnostics show names and values: the quote and
// backslash escaped, control characters as \n, \t, ... or \xNN, bytes that
// are not valid UTF-8 as \xNN, everything else unchanged.
std::string quoteText(std::string_view s);

// `s` as a JSON string, quotes included; bytes that begin no valid UTF-8
// sequence become \ufffd.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace orv::platform
