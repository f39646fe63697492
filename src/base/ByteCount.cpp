/*
 * Turns a signed byte count into short text by dividing its magnitude by 1000 or 1024 until the
 * rounded figure is below 1000, then restoring the sign.
 */
#include "base/ByteCount.h"

#include <cmath>
#include <cstdio>

namespace flintel {

std::string formatByteCount(int64_t bytes, ByteCountStyle style) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Converting to double first lets the lowest int64_t, which has no positive counterpart, be
    // negated without overflow.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000 && !(style == ByteCountStyle::memory && magnitude >= 1024)) {
        if (magnitude == 1) return sign + "1 byte";
        return sign + std::to_string(static_cast<long long>(magnitude)) + " bytes";
    }
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const double base = style == ByteCountStyle::memory ? 1024.0 : 1000.0;
    int unit = 0;
    double value = magnitude / base;
    while (unit < 5) {
        // Move up while the rounded value would read 1000 or more.
        int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        double scale = std::pow(10.0, digits);
        // At base 1000, 999,950 bytes are 999.95 KB, which rounds to 1000, so they move up and
        // read "1 MB".
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= base;
        ++unit;
    }
    int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    std::string text = buffer;
    // Without a point the trailing zeros count: "100" must not shrink to "1".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return sign + text + " " + units[unit];
}

} // namespace flintel
