#pragma once
// Small text helpers shared by parsers and encoders.

#include <cstddef>
#include <string_view>

namespace orv::platform {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// The length of the valid multi-byte UTF-8 sequence at the start of `s`, 0
// when there is none (an ASCII byte, overlong forms, surrogates and code
// points above U+10FFFF included).
size_t utf8Length(std::string_view s);

}  // namespace orv::platform
