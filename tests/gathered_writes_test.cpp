// SPDX-License-Identifier: MIT
// Writes gathered into runs: the bytes land where they were asked to, also
// through a file system that takes each call in part, kept pieces are
// written from where they lie and the others from copies, and a write that
// fails, in whole or in part, is told, of an EXR image whichever it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/file_handle.h"
#include "output/exr_output.h"
#include "output/gathered_writes.h"
#include "support.h"

namespace {

// The file system that the tests' writes meet: while most_per_call is not
// 0, it takes at most that many bytes a call, and the call numbered
// failing_call (counted from 1, while not 0) fails with EIO.
size_t most_per_call = 0;
int failing_call = 0;
int calls = 0;

struct File_System {
    File_System(size_t most, int failing)
    {
        most_per_call = most;
        failing_call = failing;
        calls = 0;
    }
    ~File_System() { most_per_call = 0, failing_call = 0; }
};

}  // namespace

// Every pwritev of this program comes here on its way to the C library's.
extern "C" ssize_t pwritev(int fd, const iovec *pieces, int count, off_t position)
{
    using Pwritev = ssize_t (*)(int, const iovec *, int, off_t);
    static const Pwritev next = reinterpret_cast<Pwritev>(dlsym(RTLD_NEXT, "pwritev"));
    if (++calls == failing_call) {
        errno = EIO;
        return -1;
    }
    if (most_per_call == 0)
        return next(fd, pieces, count, position);
    std::vector<iovec> part;
    for (size_t i = 0, left = most_per_call; i < static_cast<size_t>(count) && left > 0; ++i) {
        part.push_back({pieces[i].iov_base, std::min(left, pieces[i].iov_len)});
        left -= part.back().iov_len;
    }
    return next(fd, part.data(), static_cast<int>(part.size()), position);
}

namespace {

struct Write {
    uint64_t position;
    std::string bytes;
    bool kept;
};

// Writes the sequence through Gathered_Writes from start, and the same
// sequence one write at a time into a string; gives both files' contents.
void write_both(const std::vector<Write> &writes, uint64_t start, std::string &gathered, std::string &expected)
{
    const std::string path = write_file("gathered", "");
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    Gathered_Writes out(fd, start);
    for (const Write &write : writes)
        ASSERT_TRUE(out.add(write.bytes.data(), write.bytes.size(), write.position, write.kept));
    ASSERT_TRUE(out.flush());
    close(fd);
    gathered = read_file(path);
    expected.clear();
    for (const Write &write : writes) {
        const size_t at = static_cast<size_t>(start + write.position);
        if (expected.size() < at + write.bytes.size())
            expected.resize(at + write.bytes.size(), '\0');
        expected.replace(at, write.bytes.size(), write.bytes);
    }
}

TEST(GatheredWrites, PutEveryByteWhereItWasAsked)
{
    // As an EXR image is written: a header in small pieces, chunks each
    // behind a leader, then the offset table back near the start; and
    // sequences that pass the limits of one call (1024 pieces) and of the
    // copies held (64 KiB), and a long piece not kept.
    std::vector<Write> exr;
    uint64_t at = 0;
    for (int i = 0; i < 40; ++i, at += 7)
        exr.push_back({at, pattern(7, static_cast<unsigned>(i)), false});
    const uint64_t table = at;
    at += 80;
    for (int i = 0; i < 10; ++i) {
        exr.push_back({at, pattern(8, static_cast<unsigned>(100 + i)), false});
        exr.push_back({at + 8, pattern(30000 + static_cast<size_t>(i), static_cast<unsigned>(200 + i)), true});
        at += 8 + 30000 + static_cast<uint64_t>(i);
    }
    exr.push_back({table, pattern(80, 7), false});
    std::vector<Write> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back({static_cast<uint64_t>(i) * 3, pattern(3, static_cast<unsigned>(i)), i % 2 == 0});
    std::vector<Write> copies;
    for (int i = 0; i < 9; ++i)
        copies.push_back({static_cast<uint64_t>(i) * 20000, pattern(20000, static_cast<unsigned>(i)), false});
    const std::vector<Write> long_piece = {{0, "ab", false}, {2, pattern(200000, 3), false}, {200002, "cd", false}};
    const std::vector<Write> *const sequences[] = {&exr, &many, &copies, &long_piece};
    // Each also through calls that take 1000 bytes, ending within pieces.
    for (const size_t most : {size_t{0}, size_t{1000}})
        for (const std::vector<Write> *writes : sequences)
            for (const uint64_t start : {uint64_t{0}, uint64_t{100}}) {
                const File_System file_system(most, 0);
                std::string gathered, expected;
                write_both(*writes, start, gathered, expected);
                EXPECT_EQ(gathered, expected) << writes->size() << " writes from " << start << ", " << most
                                              << " bytes a call";
            }
}

TEST(GatheredWrites, WriteKeptPiecesFromWhereTheyLieAndCopyTheOthers)
{
    const std::string path = write_file("kept", "");
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    Gathered_Writes out(fd, 0);
    std::string kept = "kept", copied = "copy", long_copied = pattern(100000, 5);
    const std::string long_bytes = long_copied;
    ASSERT_TRUE(out.add(kept.data(), 4, 0, true));
    ASSERT_TRUE(out.add(copied.data(), 4, 4, false));
    kept = "KEPT";
    copied = "COPY";
    EXPECT_EQ(read_file(path), "") << "written before flush()";
    ASSERT_TRUE(out.flush());
    // A piece too long to be copied is not kept either.
    ASSERT_TRUE(out.add(long_copied.data(), long_copied.size(), 8, false));
    long_copied.assign(long_copied.size(), 'x');
    ASSERT_TRUE(out.flush());
    close(fd);
    EXPECT_EQ(read_file(path), "KEPTcopy" + long_bytes);
}

TEST(GatheredWrites, TellAWriteThatFails)
{
    // Nothing written at all.
    Gathered_Writes closed(-1, 0);
    EXPECT_TRUE(closed.add("abc", 3, 0, false)) << "written only at flush()";
    EXPECT_FALSE(closed.flush());
    EXPECT_EQ(closed.error(), EBADF);
    EXPECT_FALSE(closed.add("d", 1, 3, false)) << "nothing more after a failure";

    // A write cut short by the file size limit, then refused: the bytes
    // up to the limit are there, and the refusal is told.
    const std::string path = write_file("limited", "");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = open(path.c_str(), O_WRONLY);
        Gathered_Writes out(fd, 0);
        const std::string bytes = pattern(600, 1);
        const bool added = out.add(bytes.data(), 600, 0, true) && out.add(bytes.data(), 600, 600, true);
        _exit(added && !out.flush() && out.error() == EFBIG ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the limit's refusal was not told";
    const std::string bytes = pattern(600, 1);
    EXPECT_EQ(read_file(path), (bytes + bytes).substr(0, 1000));
}

// A small EXR image written as a join writes one: two bands, the second
// ending in a block of 8 lines.
void write_exr(const std::string &path)
{
    const File_Handle fd(open(path.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(fd.is_open());
    Exr_Pool pool(2);
    const Exr_Format format{{0, 0, 29, 39}, {{"B", 1}, {"G", 1}, {"R", 1}}, 3 /* zip */};
    Exr_Writer writer(format, nullptr, fd.get(), 0, path, pool);
    ASSERT_EQ(writer.lines_per_block(), 16);
    const std::string pixels = pattern(writer.line_bytes() * 40, 9);
    const uint8_t *const lines = reinterpret_cast<const uint8_t *>(pixels.data());
    writer.write_blocks(0, 32, lines, {});
    writer.write_blocks(32, 8, lines + writer.line_bytes() * 32, {});
    writer.finish();
}

TEST(GatheredWrites, TellTheFailureOfAnyWriteOfAnExrImage)
{
    // The header, each band, the offset table (written last, back near the
    // start): whichever write fails is told. Taken in parts, the writes
    // make the same image.
    const std::string path = write_file("gathered.exr", "");
    int count;
    {
        const File_System file_system(0, 0);
        write_exr(path);
        count = calls;
    }
    const std::string image = read_file(path);
    EXPECT_GE(count, 4) << "the header, the bands and the offset table, each at least one write";
    {
        const File_System file_system(100, 0);
        write_exr(path);
    }
    EXPECT_EQ(read_file(path), image) << "written 100 bytes a call";
    for (int failing = 1; failing <= count; ++failing) {
        const File_System file_system(0, failing);
        EXPECT_EQ(fatal_message([&] { write_exr(path); }), "  error writing output " + path + ": Input/output error\n")
            << "write " << failing << " of " << count << " failed";
    }
}

}  // namespace
