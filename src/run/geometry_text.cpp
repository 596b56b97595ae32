// SPDX-License-Identifier: MIT
#include "run/geometry_text.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fatal.h"

namespace {

// A run of decimal digits at the start of text, of at most 32 bits. False
// when there are none or the number is larger; `used` is how many
// characters it took.
bool read_digits(std::string_view text, int64_t &value, size_t &used)
{
    const char *const end = text.data() + text.size();
    // from_chars() takes a sign: only digits may start the number.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    used = static_cast<size_t>(stop - text.data());
    return error == std::errc() && value <= INT32_MAX;
}

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One field as atoi() reads it: white space, an optional sign, digits, and
// whatever follows ignored; no digits give 0. False for a number outside the
// 32-bit range, which atoi() would wrap.
bool field_value(std::string_view field, int32_t &value)
{
    size_t at = 0;
    while (at < field.size() && is_white_space(field[at]))
        ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-'))
        negative = field[at++] == '-';
    field.remove_prefix(at);
    int64_t magnitude = 0;
    size_t used = 0;
    if (!field.empty() && field[0] >= '0' && field[0] <= '9') {
        // The one number of 32 bits whose magnitude is not one is INT32_MIN.
        const auto [stop, error] = std::from_chars(field.data(), field.data() + field.size(), magnitude);
        if (error != std::errc())
            return false;
        used = static_cast<size_t>(stop - field.data());
    }
    const int64_t number = negative ? -magnitude : magnitude;
    if (used > 0 && (number > INT32_MAX || number < INT32_MIN))
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// Positive numbers separated by single commas and nothing else: no blank,
// sign or empty item. False when one is 0, or one or their sum lies beyond
// the 32-bit range.
bool list_values(std::string_view field, std::vector<int32_t> &sizes)
{
    int64_t sum = 0;
    for (;;) {
        int64_t number;
        size_t used;
        if (!read_digits(field, number, used) || number == 0 || (sum += number) > INT32_MAX)
            return false;
        sizes.push_back(static_cast<int32_t>(number));
        field.remove_prefix(used);
        if (field.empty())
            return true;
        if (field[0] != ',')
            return false;
        field.remove_prefix(1);
    }
}

int64_t sum_of(const std::vector<int32_t> &sizes)
{
    int64_t sum = 0;
    for (int32_t size : sizes)
        sum += size;
    return sum;
}

[[noreturn]] void refuse(const std::string &text)
{
    Error("  invalid tiling geometry %s\n", text.c_str());
}

}  // namespace

Geometry parse_geometry(const std::string &text)
{
    // A farm's list of hundreds of tiles is longer than 1024 characters, and
    // cut it would still read as a shorter list, or lose the totals behind it.
    const bool has_list = text.find(',') != std::string::npos;
    const std::string_view whole = has_list ? std::string_view(text) : std::string_view(text).substr(0, 1024);
    std::vector<std::string_view> fields;
    for (size_t at = 0; fields.size() < 4;) {
        at = whole.find_first_not_of(':', at);
        if (at == std::string_view::npos)
            break;
        const size_t end = whole.find(':', at);
        fields.push_back(whole.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end;
    }

    int32_t values[4] = {0, 0, 0, 0};
    std::vector<int32_t> lists[2];
    for (size_t i = 0; i < fields.size(); ++i) {
        const bool is_list = i < 2 && fields[i].find(',') != std::string_view::npos;
        if (is_list ? !list_values(fields[i], lists[i]) : !field_value(fields[i], values[i]))
            refuse(text);
        if (is_list)
            values[i] = lists[i].front();
    }
    // A total given beside a list must be its sum.
    for (size_t i = 0; i < 2; ++i)
        if (!lists[i].empty() && values[i + 2] != 0 && values[i + 2] != sum_of(lists[i]))
            refuse(text);
    if (values[0] < 1 || values[1] < 1 || values[2] < 0 || values[3] < 0)
        refuse(text);
    return {values[0], values[1], values[2], values[3], std::move(lists[0]), std::move(lists[1])};
}

Geometry parse_counts(const std::string &text)
{
    int64_t values[4];
    std::string_view rest = text;
    for (size_t i = 0; i < 4; ++i) {
        size_t used;
        if (!read_digits(rest, values[i], used) || values[i] < 1)
            refuse(text);
        rest.remove_prefix(used);
        if (i < 3 && (rest.empty() || rest[0] != ':'))
            refuse(text);
        if (i < 3)
            rest.remove_prefix(1);
    }
    if (!rest.empty() || values[0] > values[2] || values[1] > values[3])
        refuse(text);
    // Border i of n cells across `total` pixels lies at floor(i * total / n),
    // so the first cell is floor(total / n) wide.
    Geometry geometry;
    geometry.columns = static_cast<int32_t>(values[0]);
    geometry.rows = static_cast<int32_t>(values[1]);
    geometry.total_width = static_cast<int32_t>(values[2]);
    geometry.total_height = static_cast<int32_t>(values[3]);
    geometry.tile_width = geometry.total_width / geometry.columns;
    geometry.tile_height = geometry.total_height / geometry.rows;
    return geometry;
}

int32_t parse_margin(const std::string &text)
{
    int64_t margin;
    size_t used;
    if (!read_digits(text, margin, used) || used != text.size())
        Error("  invalid margin %s\n", text.c_str());
    return static_cast<int32_t>(margin);
}

Geometry read_geometry(const Command_Line &command_line)
{
    if (!command_line.dimensions_string)
        Error("  Error: no tiling geometry given\n");
    const std::string &text = *command_line.dimensions_string;
    Geometry geometry = command_line.counts ? parse_counts(text) : parse_geometry(text);
    if (command_line.margin_string)
        geometry.margin = parse_margin(*command_line.margin_string);
    return geometry;
}
