/*
 * Checks that generated ids have the lower-case version 4 form and do not repeat within a sample,
 * and that the text check accepts that form alone. Each generated id is also passed to the text
 * check, which ties the two functions together.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fw {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    // Index 19 opens the fourth group; its top two bits are fixed to 10, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_TRUE(is_uuid_text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, TextCheckTakesOnlyTheWrittenForm) {
  // The moved hyphen and the braced form are both 36 characters long, so a length test alone would
  // let them through.
  for (const char* s : {"1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5",
                        "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d0", "1a2b3c4d5-e6f-4a7b-8c9d-0e1f2a3b4c5d",
                        "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5g", "{1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c}", ""}) {
    EXPECT_FALSE(is_uuid_text(s)) << s;
  }
  EXPECT_TRUE(is_uuid_text("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"));
}

}  // namespace
}  // namespace fw
