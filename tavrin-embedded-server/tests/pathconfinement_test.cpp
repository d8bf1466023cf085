// Lexical path rules that every path parameter passes first.

#include "files/pathconfinement.h"

#include <gtest/gtest.h>

using zv::tavrin::server::PathConfinement;

TEST(PathConfinementTest, NormalisesApiPathsAndRefusesUnsafeOnes)
{
    const struct
    {
        // A std::string, not a C string, so the row with the embedded NUL keeps all 7 bytes; cut
        // at the NUL it would read "/in/a", an acceptable path.
        std::string path;
        const char* normal; // null: refused
    } cases[] = {
        {"/", "/"},
        {"/in/d/", "/in/d"},
        {"//in///d//", "/in/d"},
        {"/in/./d/.", "/in/d"},
        {"/in/a\\b", "/in/a\\b"}, // a backslash is an ordinary character
        {"/in/..d/x..", "/in/..d/x.."},
        {"/in/../etc", nullptr},
        {"/..", nullptr},
        {"in/d", nullptr},
        {"", nullptr},
        {std::string("/in/a\0b", 7), nullptr},
        {"/in/\xff\xfe", nullptr},
    };
    for (const auto& c : cases) {
        const auto normal = PathConfinement::normalize(c.path);
        if (c.normal) {
            // Must be an ASSERT: going on would dereference an empty optional below.
            ASSERT_TRUE(normal.has_value()) << c.path;
            EXPECT_EQ(c.normal, *normal) << c.path;
        } else {
            EXPECT_FALSE(normal.has_value()) << c.path;
        }
    }
}

TEST(PathConfinementTest, InsideMeansTheRootOrBelowIt)
{
    EXPECT_TRUE(PathConfinement::isInside("/srv/data", "/srv/data"));
    EXPECT_TRUE(PathConfinement::isInside("/srv/data/x", "/srv/data"));
    // Begins with the nine characters of "/srv/data" but goes on with "b", not a slash, so a bare
    // prefix comparison would accept it.
    EXPECT_FALSE(PathConfinement::isInside("/srv/database", "/srv/data"));
    EXPECT_FALSE(PathConfinement::isInside("/srv", "/srv/data"));
    // "/" already ends in the separator; a check for root plus slash would look for "//" and miss
    // this path.
    EXPECT_TRUE(PathConfinement::isInside("/anything", "/"));
}
