// SPDX-License-Identifier: MIT
// The output's decisions, from made-up stat() results: no file system, no
// root, no other user needed.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "output/replace_policy.h"

namespace {

constexpr uid_t me = 1000, other = 1001, third = 1002;

struct stat file_of(mode_t mode, dev_t device, ino_t inode, nlink_t links = 1, uid_t owner = me)
{
    struct stat info {};
    info.st_mode = mode;
    info.st_dev = device;
    info.st_ino = inode;
    info.st_nlink = links;
    info.st_uid = owner;
    return info;
}

// A writable file of mine, alone in a plain directory of mine: replaced.
Output_Facts plain_file()
{
    Output_Facts facts;
    facts.found = true;
    facts.file = file_of(S_IFREG | 0644, 7, 100);
    facts.writable = true;
    facts.directory_found = true;
    facts.directory = file_of(S_IFDIR | 0755, 7, 2);
    facts.user = me;
    return facts;
}

struct Plan_Case {
    const char *name;
    void (*change)(Output_Facts &facts);
    Replacement expected;
};

void PrintTo(const Plan_Case &c, std::ostream *os) { *os << c.name; }

const Plan_Case plan_cases[] = {
    {"plain_file", [](Output_Facts &) {}, Replacement::new_file},
    {"no_file_yet", [](Output_Facts &f) { f = Output_Facts(); f.absent = true; }, Replacement::new_file},
    // stat() failed otherwise (a loop of links, a name too long): opening
    // the name tells why.
    {"not_looked_up", [](Output_Facts &f) { f = Output_Facts(); }, Replacement::in_place},
    {"open_file_of_another_process", [](Output_Facts &f) { f.through_proc = true; }, Replacement::in_place},
    {"two_links", [](Output_Facts &f) { f.file.st_nlink = 2; }, Replacement::in_place},
    {"fifo", [](Output_Facts &f) { f.file.st_mode = S_IFIFO | 0644; }, Replacement::in_place},
    {"character_device", [](Output_Facts &f) { f.file.st_mode = S_IFCHR | 0666; }, Replacement::in_place},
    {"block_device", [](Output_Facts &f) { f.file.st_mode = S_IFBLK | 0660; }, Replacement::in_place},
    {"directory", [](Output_Facts &f) { f.file.st_mode = S_IFDIR | 0755; }, Replacement::in_place},
    // Not replaced, so that it keeps its protection: opening it fails.
    {"not_writable", [](Output_Facts &f) { f.writable = false; }, Replacement::in_place},
    {"directory_not_looked_up", [](Output_Facts &f) { f.directory_found = false; }, Replacement::in_place},
    // A file mounted on its name: rename() would fail with EBUSY after the
    // whole image is written.
    {"bind_mount_from_the_same_file_system", [](Output_Facts &f) { f.mount_root = true; }, Replacement::in_place},
    {"mounted_from_another_file_system", [](Output_Facts &f) { f.file.st_dev = 8; }, Replacement::in_place},
    // Sticky directories: only the file's owner, the directory's owner or
    // root may rename over the file.
    {"sticky_directory_another_users_file",
     [](Output_Facts &f) {
         f.directory.st_mode |= S_ISVTX;
         f.directory.st_uid = third;
         f.file.st_uid = other;
     },
     Replacement::in_place},
    {"sticky_directory_own_file",
     [](Output_Facts &f) {
         f.directory.st_mode |= S_ISVTX;
         f.directory.st_uid = third;
     },
     Replacement::new_file},
    {"sticky_directory_of_mine_another_users_file",
     [](Output_Facts &f) {
         f.directory.st_mode |= S_ISVTX;
         f.file.st_uid = other;
     },
     Replacement::new_file},
    {"sticky_directory_root",
     [](Output_Facts &f) {
         f.directory.st_mode |= S_ISVTX;
         f.directory.st_uid = third;
         f.file.st_uid = other;
         f.user = 0;
     },
     Replacement::new_file},
    {"plain_directory_another_users_file", [](Output_Facts &f) { f.file.st_uid = other; }, Replacement::new_file},
};

class Replace_Plan : public testing::TestWithParam<Plan_Case> {};

TEST_P(Replace_Plan, ReplacesOnlyWhereNothingIsLost)
{
    const Plan_Case &c = GetParam();
    Output_Facts facts = plain_file();
    c.change(facts);
    EXPECT_EQ(choose_replacement(facts), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Replace_Plan, testing::ValuesIn(plan_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

Input_Image input_of(mode_t type, dev_t device, ino_t inode, dev_t special = 0)
{
    Input_Image image;
    image.identity = {device, inode, special, 0, 0, type};
    return image;
}

struct Input_Case {
    const char *name;
    struct stat output;
    bool looped;
    Backing_File backing;
    bool expected;
};

void PrintTo(const Input_Case &c, std::ostream *os) { *os << c.name; }

// The inputs: a file (device 7, inode 100) and a block device (8:1).
const Input_Case input_cases[] = {
    {"same_file", file_of(S_IFREG, 7, 100), false, {}, true},
    {"another_file", file_of(S_IFREG, 7, 101), false, {}, false},
    // Inode numbers repeat across file systems (each tmpfs starts again).
    {"same_inode_on_another_file_system", file_of(S_IFREG, 9, 100), false, {}, false},
    {"same_block_device_under_another_node", [] {
         struct stat info = file_of(S_IFBLK, 5, 300);
         info.st_rdev = makedev(8, 1);
         return info;
     }(), false, {}, true},
    {"another_block_device", [] {
         struct stat info = file_of(S_IFBLK, 5, 301);
         info.st_rdev = makedev(8, 2);
         return info;
     }(), false, {}, false},
    {"loop_device_backed_by_an_input", file_of(S_IFBLK, 5, 302), true, {7, 100}, true},
    {"loop_device_backed_by_another_file", file_of(S_IFBLK, 5, 302), true, {7, 101}, false},
    {"loop_device_backed_by_an_inode_of_another_file_system", file_of(S_IFBLK, 5, 302), true, {9, 100}, false},
    // Writing to a character device or a pipe cannot change a file.
    {"character_device_of_an_inputs_numbers", file_of(S_IFCHR, 7, 100), false, {}, false},
    {"fifo_of_an_inputs_numbers", file_of(S_IFIFO, 7, 100), false, {}, false},
};

class Output_Is_Input : public testing::TestWithParam<Input_Case> {};

TEST_P(Output_Is_Input, ComparesDeviceAndInode)
{
    const Input_Case &c = GetParam();
    Input_Table inputs;
    inputs.emplace_back() = input_of(S_IFREG, 7, 100);
    inputs.emplace_back() = input_of(S_IFBLK, 5, 200, makedev(8, 1));
    EXPECT_EQ(is_an_input(c.output, c.looped ? &c.backing : nullptr, inputs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Output_Is_Input, testing::ValuesIn(input_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(Messages, GoIntoTheImageOnlyThroughTheSameFileOrPipe)
{
    const struct {
        const char *name;
        struct stat image, messages;
        bool expected;
    } cases[] = {
        {"same_file", file_of(S_IFREG, 7, 100), file_of(S_IFREG, 7, 100), true},
        {"same_pipe", file_of(S_IFIFO, 12, 5000), file_of(S_IFIFO, 12, 5000), true},
        {"other_file", file_of(S_IFREG, 7, 100), file_of(S_IFREG, 7, 101), false},
        {"same_inode_on_another_file_system", file_of(S_IFREG, 7, 100), file_of(S_IFREG, 9, 100), false},
        // >/dev/null 2>&1, or a terminal for both.
        {"same_character_device", file_of(S_IFCHR, 5, 6), file_of(S_IFCHR, 5, 6), false},
        {"same_block_device", file_of(S_IFBLK, 5, 7), file_of(S_IFBLK, 5, 7), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_the_same_file(c.image, c.messages), c.expected) << c.name;
}

}  // namespace
