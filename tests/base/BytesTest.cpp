// Little-endian reads: the first byte is the lowest, whatever this machine's order.
#include "base/Bytes.h"

#include <gtest/gtest.h>

namespace flintel {
namespace FLINTEL_TEST_FILE {

TEST(Bytes, LittleEndianReadsTakeTheFirstByteAsTheLowest) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(le16(bytes), 0x0201u);
    EXPECT_EQ(le32(bytes), 0x04030201u);
    EXPECT_EQ(le32(bytes + 4), 0xF8070605u) << "a high bit stays unsigned";
    EXPECT_EQ(le64(bytes), 0xF807060504030201ull);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
