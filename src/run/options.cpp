/*
 * Writes the usage text to standard error and turns a list of file names into loaded inputs. The
 * list is read with getline(), and each name goes to create_input() before the next line is read,
 * so the inputs ahead of a bad line are already in the table when Error() is called. A local
 * List_Reader holds the stream and the line buffer, and its destructor releases them on every way
 * out, a thrown error included.
 */
#include "run/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"

void usage()
{
    static const char *const text[] = {
        "\ncombines partial renders from POV-Ray into a large image \n\n",
        "Usage: \n",
        "  panquilt \\\n",
        "    -g tile_width:tile_height[:total_width:total_height] \\\n",
        "    -i input_file ... [-o <output_file>] [OPTIONS]\n",
        "\n",
        "  input_file has to be in binary ppm or pgm format,\n",
        "  if total_width and total_height are omitted they are\n",
        "  determined form the input files\n",
        "  if output_file is not specified output is written to stdout\n",
        "\n",
        "Options:\n",
        "  -d : write additional debug output\n",
        "  -q : write only warnings and errors\n",
        "  -l list_file : read input file names from list_file, one per line\n",
        "  -v : only print version and exit\n",
        "  -h : print this usage info and exit\n",
        "\n",
        "DISCLAIMER:\n",
        "  This program comes without any warranty, especially\n",
        "  do not rely on it for security sensitive applications.\n",
        "\n",
    };
    for (const char *piece : text)
        std::fputs(piece, stderr);
}

namespace {

// The list's stream and getline()'s buffer, released however the reading
// ends. Standard input is left open.
struct List_Reader {
    std::FILE *stream = nullptr;
    bool owned = false;
    // Null with capacity 0 makes getline() allocate at its first call; later calls reuse or grow
    // the buffer.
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
        // Stays false after a failed fopen(), so the destructor does not hand fclose() a null
        // stream.
        list.owned = list.stream != nullptr;
    }
    if (!list.stream)
        Error("  Cannot open list file %s.\n", list_name.c_str());
    for (;;) {
        const ssize_t length = getline(&list.line, &list.capacity, list.stream);
        if (length < 0)
            break;
        size_t end = static_cast<size_t>(length);
        // The newline goes before the CR: "a\r\n" has length 3 and ends at 1, while "\r\n" ends at
        // 0 and is skipped.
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
    // getline() returns -1 both at the end and on a read error; ferror() tells them apart.
    if (std::ferror(list.stream))
        Error("  Cannot read list file %s.\n", list_name.c_str());
}
