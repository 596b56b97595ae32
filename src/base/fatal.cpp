// SPDX-License-Identifier: MIT
#include "base/fatal.h"

#include <cstdarg>
#include <cstdio>

// Messages are formatted in two passes, one to measure and one to write, then returned as a string
// or thrown as Fatal.
static std::string vformat_text(const char *format, va_list args)
{
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // The extra byte is the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string format_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    return text;
}

void Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    throw Fatal(std::move(text));
}
