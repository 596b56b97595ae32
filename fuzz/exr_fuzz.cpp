// SPDX-License-Identifier: MIT
// Fuzz target: the EXR path, from the header to the output. The input is a
// line of options, then one or two EXR files, separated by the byte
// sequence "|||". The options are letters, then optionally a space and the
// text of -g (or of -n, given the letter n): s for -s, d for -d, q for -q,
// m and the digits behind it for -m.
// The pieces are read as the command line reads them, placed by their data
// windows or by the geometry, and joined into a scratch .exr file. A join
// that succeeds must leave an EXR image that the reader takes back whole,
// with the picture's windows; anything else ends in a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "base/file_handle.h"
#include "images/exr_input.h"
#include "images/input.h"
#include "images/open_input.h"
#include "layout/geometry.h"
#include "run/command_line.h"
#include "run/exr_join.h"
#include "run/geometry_text.h"
#include "run/join.h"

namespace {

// Joins beyond this many pixels, or pieces whose line blocks hold more
// bytes, are skipped: the limits of the tool itself are far above what one
// run of a fuzzer may take.
constexpr int64_t pixel_limit = int64_t{1} << 16;
constexpr uint64_t chunk_bytes_limit = uint64_t{1} << 20;

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t next = text.find("|||", at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos || parts.size() == 3)
            return parts;
        at = next + 3;
    }
}

const std::string &scratch_output()
{
    static const std::string name = [] {
        char dir[] = "/tmp/exr_fuzz.XXXXXX";
        if (!mkdtemp(dir))
            __builtin_trap();
        return std::string(dir) + "/out.exr";
    }();
    return name;
}

void remove_scratch()
{
    const std::string &name = scratch_output();
    unlink(name.c_str());
    rmdir(name.substr(0, name.rfind('/')).c_str());
}

bool small_enough(const Input_Table &table, const Command_Line &command_line)
{
    for (size_t i = 0; i < table.size(); ++i) {
        const Exr_Header *header = table.exr_header(i);
        if (!header)
            return true;  // refused before anything is read
        const int64_t lines = header->tiled ? header->tile_height : header->lines_per_chunk;
        const int64_t width = header->tiled ? header->tile_width : header->data.width();
        if (header->line_bytes(width) * static_cast<uint64_t>(lines) > chunk_bytes_limit)
            return false;
    }
    const Exr_Window &display = table.exr_header(0)->display;
    int64_t width = display.width(), height = display.height();
    if (command_line.dimensions_string) {
        const Geometry geometry = read_geometry(command_line);
        width = Tile_Axis::across(geometry, static_cast<int32_t>(display.width())).total();
        height = Tile_Axis::down(geometry, static_cast<int32_t>(display.height())).total();
    }
    return width * height <= pixel_limit;
}

// libFuzzer's alarm for -timeout, held back while a join runs: the join's
// handler of the signals that end a run would take it, and end the fuzzer
// with status 0 once the image is in place, or by the signal before. The
// threads that the join starts inherit the mask, and libFuzzer's own
// thread is started with it blocked (LLVMFuzzerInitialize), so no thread
// takes it meanwhile. An alarm that came meanwhile reaches libFuzzer when
// the join returns, which then reports a join that took too long.
void set_alarm(int how)
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(how, &alarm, nullptr);
}

class Alarm_Held {
public:
    Alarm_Held() { set_alarm(SIG_BLOCK); }
    ~Alarm_Held() { set_alarm(SIG_UNBLOCK); }
    Alarm_Held(const Alarm_Held &) = delete;
    Alarm_Held &operator=(const Alarm_Held &) = delete;
};

// The output as the reader takes it back: its windows the picture's, and
// every chunk decoded.
void check_output(const Input_Table &table, const Command_Line &command_line)
try {
    File_Handle file(open(scratch_output().c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        __builtin_trap();
    const int64_t bytes = lseek(file.get(), 0, SEEK_END);
    const Exr_Header header = read_exr_header(file.get(), "out.exr", bytes);
    if (!(header.data == header.display) || header.tiled || header.offsets.size() != static_cast<size_t>(header.tiles_down()))
        __builtin_trap();
    if (!command_line.dimensions_string && !(header.display == table.exr_header(0)->display))
        __builtin_trap();
    if (command_line.dimensions_string && (header.display.x0 != 0 || header.display.y0 != 0))
        __builtin_trap();
    const Exr_Source source(file.get(), header, "out.exr", bytes);
    Exr_Block block;
    for (int64_t row = 0; row < header.tiles_down(); ++row)
        if (source.decode(0, row, block) != Exr_Chunk_State::decoded)
            __builtin_trap();
} catch (const Fatal &) {
    __builtin_trap();
}

}  // namespace

// Before libFuzzer starts its thread, which inherits the mask.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_alarm(SIG_BLOCK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The alarm reaches this thread between joins.
    static const bool unblocked = (set_alarm(SIG_UNBLOCK), true);
    (void)unblocked;
    const std::vector<std::string> parts = split(std::string(reinterpret_cast<const char *>(data), size));
    if (parts.size() < 2)
        return 0;
    Command_Line command_line;
    const std::string &options = parts[0];
    const size_t space = options.find(' ');
    const std::string letters = options.substr(0, space);
    command_line.strict = letters.find('s') != std::string::npos;
    command_line.Debug = letters.find('d') != std::string::npos;
    command_line.Quiet = letters.find('q') != std::string::npos;
    if (const size_t m = letters.find('m'); m != std::string::npos) {
        const size_t digits = letters.find_first_not_of("0123456789", m + 1);
        command_line.margin_string = letters.substr(m + 1, digits == std::string::npos ? std::string::npos : digits - m - 1);
    }
    if (space != std::string::npos) {
        command_line.dimensions_string = options.substr(space + 1);
        command_line.counts = letters.find('n') != std::string::npos;
    }
    // Registered once the name is made, so that it is removed before the
    // name is destroyed.
    static const int removed_at_exit = (scratch_output(), std::atexit(remove_scratch));
    (void)removed_at_exit;
    command_line.write_filename = scratch_output();
    Join_Options join_options;
    join_options.quiet = command_line.Quiet != 0;
    join_options.strict = command_line.strict;
    join_options.write_filename = command_line.write_filename;

    std::vector<int> files;
    Input_Table table;
    try {
        for (size_t i = 1; i < parts.size(); ++i) {
            const int fd = memfd_create("piece", 0);
            files.push_back(fd);
            if (write(fd, parts[i].data(), parts[i].size()) != static_cast<ssize_t>(parts[i].size()))
                throw Fatal("short write");
            create_input("/proc/self/fd/" + std::to_string(fd), table);
        }
        if (small_enough(table, command_line)) {
            unlink(scratch_output().c_str());
            try {
                const Alarm_Held held;
                join_exr(table, command_line, join_options);
            } catch (const Fatal &) {
                // Whole or nothing: a join that fails leaves no output.
                if (access(scratch_output().c_str(), F_OK) == 0)
                    __builtin_trap();
                throw;
            }
            check_output(table, command_line);
        }
    } catch (const Fatal &) {
    }
    for (int fd : files)
        close(fd);
    return 0;
}
