/*
 * Builds a zip and a 7z archive, expects the test read to accept each, then changes one byte and
 * expects the error that names the file as damaged. A missing archive must give the same kind of
 * error.
 */
#include "writing/ArchiveTestRead.h"

#include "WritingFixtures.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

TEST(ArchiveTestRead, PassesWholeArchivesAndCallsOthersDamaged) {
    TempDir dir;
    const fs::path c = dir.path() / "content";
    fs::create_directories(c);
    writeBytes(c / "one.bin", imageData(50'000, 1));
    writeBytes(c / "two.bin", imageData(50'000, 2));
    for (const char* format : {"zip", "7zip"}) {
        const fs::path archive = makeArchive(c, dir.path() / (std::string("fw.") + format), format, {"one.bin", "two.bin"});
        EXPECT_NO_THROW(FirmwareInspector::testArchive(archive));
        Bytes bytes = readFile(archive);
        // XOR with a nonzero value is sure to change the byte and leaves the length as it was, so
        // the contents alone give the damage away.
        bytes[bytes.size() / 3] ^= 0x21;
        writeBytes(archive, bytes);
        EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::testArchive(archive); }).value().message(),
                  archive.filename().string() + " is damaged. Download it again. Nothing was erased.");
    }
    // The error carries the bare file name, not the path.
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::testArchive(dir.path() / "gone.zip"); }),
              FirmwareError::damaged("gone.zip"));
}

} // namespace FLINTEL_TEST_FILE
