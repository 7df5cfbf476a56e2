// The writer's own sheet-name check: which refusal a name gets when several rules apply.
#include "excel_writer.hpp"

#include <gtest/gtest.h>

namespace vandrelix::native {
namespace {

TEST(SheetNameRefusal, TheFirstFailingRuleNamesTheRefusal) {
    const std::string long_name(32, 'x');
    std::string mountains;  // 31 characters of three bytes each
    for (int i = 0; i < 31; ++i) mountains += "山";
    const struct {
        std::string name;
        const char* refusal;  // the beginning of the answer, or null for an accepted name
    } table[] = {
        {"", "Sheet name must not be empty"},
        {long_name + "[", "Sheet name 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx[' is longer than 31 characters"},
        {"'a[b", "Sheet name ''a[b' contains one of the characters"},
        {"'x'", "Sheet name ''x'' begins or ends with an apostrophe"},
        {"a'b", nullptr},
        {mountains, nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto refusal = sheet_name_refusal(row.name);
        if (row.refusal == nullptr) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->rfind(row.refusal, 0), 0u) << *refusal;
        }
    }
}

}  // namespace
}  // namespace vandrelix::native
