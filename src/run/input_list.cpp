// SPDX-License-Identifier: MIT
#include "run/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "images/open_input.h"

namespace {

// The list's stream and getline()'s buffer, released however the reading
// ends. Standard input is left open.
struct List_Reader {
    std::FILE *stream = nullptr;
    bool owned = false;
    char *line = nullptr;
    size_t capacity = 0;

    ~List_Reader()
    {
        std::free(line);
        if (owned)
            std::fclose(stream);
    }
};

}  // namespace

void read_input_list(const std::string &list_name, Input_Table &input_table)
{
    List_Reader list;
    if (list_name == "-") {
        list.stream = stdin;
    } else {
        list.stream = std::fopen(list_name.c_str(), "re");
        list.owned = list.stream != nullptr;
    }
    if (!list.stream)
        Error("  Cannot open list file %s.\n", list_name.c_str());
    for (;;) {
        const ssize_t length = getline(&list.line, &list.capacity, list.stream);
        if (length < 0)
            break;
        size_t end = static_cast<size_t>(length);
        if (end > 0 && list.line[end - 1] == '\n')
            --end;
        if (end > 0 && list.line[end - 1] == '\r')
            --end;
        // A file name cannot hold a NUL byte: such a list is not text, and
        // its names cut at the NUL would open other files.
        if (std::memchr(list.line, '\0', end))
            Error("  Cannot read list file %s.\n", list_name.c_str());
        if (end > 0)
            create_input(std::string(list.line, end), input_table);
    }
    if (std::ferror(list.stream))
        Error("  Cannot read list file %s.\n", list_name.c_str());
}
