// SPDX-License-Identifier: MIT
// The one way panquilt gives up.
//
// Error() formats its message and throws Fatal. main() catches it, prints
// "Error: <message>\n" on standard error and returns 1. Every input and output
// file is held by an RAII handle, so the stack unwinding on the way to main()
// closes them all; nothing has to be released by hand.
#pragma once

#include <exception>
#include <string>

class Fatal : public std::exception {
public:
    explicit Fatal(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The format is always a literal of ours; file names travel as arguments.
[[noreturn]] void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats like sprintf into a string of any length.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
