// Names made from a file's name stay within the file system's limit.
#include "util/file_names.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace velk {
namespace {

TEST(FittedFileName, CutsOnlyWhatDoesNotFitAndNeverInsideACharacter) {
    const std::string tail = ".5f0c2d4e-8f4b-4a53-9d7e-2b1c0e6a9f31.tmp";  // 41 bytes
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name;
        std::string expected_name;  // what is kept of it
    };
    const Case cases[] = {
        {"plan.md", "plan.md"},
        {std::string(213, 'a'), std::string(213, 'a')},  // 1 + 213 + 41: exactly the limit
        {std::string(214, 'a'), std::string(213, 'a')},
        {std::string(255, 'a'), std::string(213, 'a')},
        // 212 bytes, then a two-byte character that would end one byte past the room.
        {std::string(212, 'a') + e_acute + "b", std::string(212, 'a')},
        {std::string(211, 'a') + e_acute + "b", std::string(211, 'a') + e_acute},
    };
    for (const auto& c : cases) {
        const auto name = fitted_file_name(".", c.name, tail);
        EXPECT_EQ(name, "." + c.expected_name + tail) << c.name.size();
        EXPECT_LE(name.size(), kMaxFileNameBytes);
        EXPECT_TRUE(is_valid_utf8(name));
    }
    // Parts that leave no room keep nothing of the name.
    EXPECT_EQ(fitted_file_name(std::string(250, 'h'), "name", std::string(10, 't')),
              std::string(250, 'h') + std::string(10, 't'));
}

}  // namespace
}  // namespace velk
