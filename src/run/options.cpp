#include "run/options.h"

#include <cstdio>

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
