// The desktop rule: a path passes only when its parent is the directory itself.

#include "library/chat_attachment_paths.hpp"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

TEST(IsDirectChildFile, ComparesTheParentComponentByComponent) {
    struct Case {
        const char* path;
        const char* directory;
        bool expected;
    };
    const Case cases[] = {
        {"/home/u/Desktop/a.png", "/home/u/Desktop", true},
        {"/home/u/Desktop/sub/a.png", "/home/u/Desktop", false},
        {"/home/u/Desktop", "/home/u/Desktop", false},
        {"/home/u/Desktop", "/home/u", true},
        {"/home/u/Desktop2/a.png", "/home/u/Desktop", false},
        {"/home/u/Desk/a.png", "/home/u/Desktop", false},
        {"a.png", "/home/u/Desktop", false},
        {"/", "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_direct_child_file(c.path, c.directory), c.expected) << c.path << " in " << c.directory;
    }
}

}  // namespace
}  // namespace nuvra
