// SPDX-License-Identifier: MIT
// Writes gathered into runs: the bytes land where they were asked to, kept
// pieces are written from where they lie and the others from copies, and a
// write that fails, in whole or in part, is told.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "output/gathered_writes.h"
#include "support.h"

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
    for (const std::vector<Write> *writes : sequences)
        for (const uint64_t start : {uint64_t{0}, uint64_t{100}}) {
            std::string gathered, expected;
            write_both(*writes, start, gathered, expected);
            EXPECT_EQ(gathered, expected) << writes->size() << " writes from " << start;
        }
}

TEST(GatheredWrites, WriteKeptPiecesFromWhereTheyLieAndCopyTheOthers)
{
    const std::string path = write_file("kept", "");
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    Gathered_Writes out(fd, 0);
    std::string kept = "kept", copied = "copy";
    ASSERT_TRUE(out.add(kept.data(), 4, 0, true));
    ASSERT_TRUE(out.add(copied.data(), 4, 4, false));
    kept = "KEPT";
    copied = "COPY";
    EXPECT_EQ(read_file(path), "") << "written before flush()";
    ASSERT_TRUE(out.flush());
    close(fd);
    EXPECT_EQ(read_file(path), "KEPTcopy");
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

}  // namespace
