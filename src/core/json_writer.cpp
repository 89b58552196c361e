/*
 * Turns doubles into JSON number text and appends escaped JSON strings; the pretty writer
 * templates in the header call these for every float field, every string field and every member
 * name.
 */
#include "core/json_writer.hpp"

#include <cmath>
#include <cstdlib>

namespace vantrel::json {

std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    // Zero is handled here because its magnitude falls below 1e-5, and the exponent branch would
    // otherwise print it as "0e+00".
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits that read back as the same double, as d.ddde±xx.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    // to_chars with scientific format and no precision gives the shortest round-trip digits, for
    // example "1.2e-04" for 0.00012 or "5e+01" for 50.
    const std::size_t e = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    // Collects the mantissa digits between the sign and the 'e', dropping the point: "-1.2345e+02"
    // gives digits "12345" and the exponent 2.
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    std::string out = negative ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        // A negative exponent puts -exponent - 1 zeros after "0.": for 1.2e-04 that is "0." plus 3
        // zeros plus "12", giving "0.00012".
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            // When the digits fit inside the whole part, it is padded with zeros and ends in ".0"
            // (5e+01 gives "5" "0" ".0" = "50.0"); otherwise the point goes after `whole` digits
            // (1.2345e+02 gives "123.45").
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
    } else {
        // Outside the plain range, a single leading digit is followed by the rest of the digits
        // after a point, then a signed exponent with no padding: 1e+16 stays "1e+16" and 2.5e-07
        // becomes "2.5e-7".
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // The unsigned cast sends only bytes 0x00 to 0x1F here; bytes of 0x80 and above,
                // such as UTF-8 sequences, and 0x7F are copied unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace vantrel::json
