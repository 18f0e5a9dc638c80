/*
 * Writes one gauge as Prometheus text. AppendText adds the HELP, TYPE and sample lines to the
 * caller's string, and FormatValue supplies the number, moving the point by hand in the digits
 * that to_chars produced.
 */
#include "pkg/metrics/text.hpp"

#include <charconv>
#include <cmath>

namespace orv::metrics {

std::string FormatValue(double v) {
  if (v == 1) return "1";
  // Negative zero compares equal to 0, so it loses its sign here.
  if (v == 0) return "0";
  if (v == -1) return "-1";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  const char* expText = sci.data() + e + 1;
  if (*expText == '+') ++expText;  // from_chars takes no plus sign
  std::from_chars(expText, sci.data() + sci.size(), exp);
  // 999999 has exponent 5 and goes on to plain notation; 1e6 has exponent 6 and stays "1e+06".
  if (exp < -4 || exp > 5) return std::string(sci);

  // Plain notation from the digits and the exponent.
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.000123 the digits are "123" and the exponent -4, so three zeros go in after "0.".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto intLen = static_cast<size_t>(exp) + 1;
    // 100 has the single digit "1" and intLen 3, so two zeros are added. 123456.5 has seven digits
    // and intLen 6, so the point goes before the last one.
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  }
  return out;
}

void AppendText(std::string& out, const MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  for (char c : family.help) {
    // A raw newline would cut the HELP line in two, and doubling backslashes keeps a literal "\n"
    // in the help distinct from an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += family.name;
  out += " gauge\n";
  out += family.name;
  out += ' ';
  out += FormatValue(family.value);
  out += '\n';
}

}  // namespace orv::metrics
