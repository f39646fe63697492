/*
 * Builds small image files and archives in a temporary folder and checks what the inspector makes
 * of them: a description with kind, sizes, folder count and date, or an error with its exact text.
 * Most cases run inspect on a real file, while the listing rules are also tested by handing
 * made-up entries straight to describeArchive. The description inspect returns is later given to
 * checkUnchanged, which compares it with the file on disk, so those cases inspect first and alter
 * the file afterwards. The last test needs no files and checks the wording and equality of the
 * result types themselves.
 */
#include "writing/FirmwareInspector.h"

#include "WritingFixtures.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using FirmwareInspector::Entry;

namespace FLINTEL_TEST_FILE {

// Sets both the access and the modification time to a whole second, so that a test can compare
// dates exactly. A failed assertion here returns from this helper alone; the calling test runs on
// with the file's old date.
void setModified(const fs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FirmwareInspector, ImageKindsFollowTheNameCaseInsensitively) {
    TempDir dir;
    writeBytes(dir.path() / "Game.IMG", Bytes(1234, 'a'));
    writeBytes(dir.path() / "game.img.gz", gzipMember(imageData(5000)));
    writeBytes(dir.path() / "OS.Img.Xz", encodeXz(imageData(300'000), LZMA_CHECK_CRC64, 100'000));
    setModified(dir.path() / "Game.IMG", 1'700'000'000);

    const FirmwareSource raw = FirmwareInspector::inspect(dir.path() / "Game.IMG");
    EXPECT_EQ(raw.url, dir.path() / "Game.IMG");
    EXPECT_EQ(raw.kind, FirmwareSource::Kind::image(ImageEncoding::raw()));
    EXPECT_EQ(raw.fileSize, 1234);
    EXPECT_EQ(raw.expandedSize, 1234);
    // A single image has no largest file; that value belongs to file sets. Being raw, the image
    // has an expanded size equal to its file size.
    EXPECT_EQ(raw.largestFile, std::nullopt);
    EXPECT_EQ(raw.folderCount, 0);
    EXPECT_EQ(raw.modified, FirmwareSource::Date(std::chrono::seconds(1'700'000'000)));

    const FirmwareSource gz = FirmwareInspector::inspect(dir.path() / "game.img.gz");
    EXPECT_EQ(gz.kind, FirmwareSource::Kind::image(ImageEncoding::gzip()));
    // The gzip trailer holds a length modulo 2^32, and for its own member alone, so the full size
    // stays unknown until the data is unpacked.
    EXPECT_EQ(gz.expandedSize, std::nullopt);
    EXPECT_EQ(gz.fileSize, int64_t(fs::file_size(dir.path() / "game.img.gz")));

    const FirmwareSource xz = FirmwareInspector::inspect(dir.path() / "OS.Img.Xz");
    EXPECT_EQ(xz.kind, FirmwareSource::Kind::image(ImageEncoding::xz()));
    // An .xz index records the unpacked size of each block, so the total is known without decoding
    // the image.
    EXPECT_EQ(xz.expandedSize, 300'000);
    EXPECT_TRUE(xz.modified.has_value());
}

TEST(FirmwareInspector, EmptyAndUnsupportedFiles) {
    TempDir dir;
    writeBytes(dir.path() / "game.iso", "data");
    writeBytes(dir.path() / "x.txt", "");
    writeBytes(dir.path() / "game.img", "");
    writeBytes(dir.path() / "game.img.bak", "data");
    // The .bak case has .img in the middle of its name, which isn't enough: the name must end in a
    // supported suffix. Nothing creates missing.img, so a file that isn't there gets the same text
    // as an empty one.
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"game.iso", "Can't use game.iso. Use .img, .img.gz, .img.xz, .zip or .7z."},
        {"game.img.bak", "Can't use game.img.bak. Use .img, .img.gz, .img.xz, .zip or .7z."},
        // Emptiness is tested before the name.
        {"x.txt", "x.txt is empty."},
        {"game.img", "game.img is empty."},
        {"missing.img", "missing.img is empty."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / c.name); }).value().message(), c.message)
            << c.name;
}

// However it is encoded, an image that holds no byte is refused when it is chosen, in
// one way, rather than as a damaged container or only once the card is being written.
TEST(FirmwareInspector, ImagesThatHoldNothingAreRefusedAsEmpty) {
    TempDir dir;
    const fs::path c = dir.path() / "content";
    fs::create_directories(c);
    writeBytes(c / "os.img", "");
    const Bytes emptyXz = shellOutput("xz -c </dev/null");
    // An .xz stream without blocks is a 12-byte header, an 8-byte index and a 12-byte footer: 32
    // bytes. The file itself is therefore not empty, and the refusal has to come from what it
    // holds.
    ASSERT_EQ(emptyXz.size(), 32u);
    // The pairs check that emptiness is judged over the whole file, not its first stream or
    // member. The four zero bytes between the two .xz streams are legal padding, which must come
    // in multiples of four.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"one.img.xz", [&](const fs::path& p) { writeBytes(p, emptyXz); }},
        {"two.img.xz", [&](const fs::path& p) { writeBytes(p, emptyXz + Bytes(4, '\0') + emptyXz); }},
        {"one.img.gz", [](const fs::path& p) { writeBytes(p, gzipMember("")); }},
        {"two.img.gz", [](const fs::path& p) { writeBytes(p, gzipMember("") + gzipMember("")); }},
        {"entry.zip", [&](const fs::path& p) { makeArchive(c, p, "zip", {"os.img"}); }},
        {"entry.7z", [&](const fs::path& p) { makeArchive(c, p, "7zip", {"os.img"}); }},
    };
    for (const auto& t : cases) {
        t.make(dir.path() / t.name);
        EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / t.name); }).value().message(),
                  "The image in " + std::string(t.name) + " is empty.")
            << t.name;
    }
    // An empty member before the image's bytes is no empty image.
    writeBytes(dir.path() / "late.img.gz", gzipMember("") + gzipMember("image"));
    // Gzip members may follow one another in one file, so a check that stopped at the first, empty
    // member would wrongly refuse this image.
    EXPECT_EQ(FirmwareInspector::inspect(dir.path() / "late.img.gz").kind, FirmwareSource::Kind::image(ImageEncoding::gzip()));
}

TEST(FirmwareInspector, XzContainerErrorsPassThrough) {
    TempDir dir;
    // Two zero bytes are not valid stream padding, since it must be a multiple of four. The last
    // 12 bytes of the file are then no longer a footer.
    writeBytes(dir.path() / "os.img.xz", encodeXz(imageData(3000), LZMA_CHECK_CRC32) + Bytes(2, '\0'));
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "os.img.xz"); }),
              FirmwareError::unreadable("not a valid .xz image (bad footer)"));

    // Block sizes whose sum passes the signed 64-bit range are refused, not wrapped.
    XzParts parts = xzStored({imageData(40, 1), imageData(40, 2)});
    uint64_t u = 0;
    // Called for the size it stores in u, which the index records below need; the block it returns
    // is not used.
    xzStoredBlock(imageData(40, 1), 0x01, u);
    // The index body is a zero byte, the record count, then a stored size and an unpacked size for
    // each block. Each claimed 2^62 fits a signed 64-bit number, but together they make 2^63, one
    // more than the largest value.
    parts.indexBody = Bytes(1, '\0') + xzNumber(2) + xzNumber(u) + xzNumber(uint64_t(1) << 62) + xzNumber(u) +
                      xzNumber(uint64_t(1) << 62);
    while (parts.indexBody.size() % 4) parts.indexBody += '\0';
    writeBytes(dir.path() / "huge.img.xz", parts.assemble());
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "huge.img.xz"); }),
              FirmwareError::unreadable("not a valid .xz image (image too large)"));
}

TEST(FirmwareInspector, ArchivesBecomeAnImageOrAFileSet) {
    TempDir dir;
    const fs::path c = dir.path() / "content";
    fs::create_directories(c / "__MACOSX");
    fs::create_directories(c / "Roms" / "GBA");
    // Folders without files, to show that they still count towards the folders to be made.
    fs::create_directories(c / "empty" / "deeper");
    writeBytes(c / "os.img", Bytes(5000, 'i'));
    writeBytes(c / "__MACOSX" / "._os.img", "mac");
    // Differs from os.img by case alone, so the temporary folder must be on a case-sensitive file
    // system; otherwise this write would replace the first file.
    writeBytes(c / "OS.IMG", Bytes(700, 'o'));
    writeBytes(c / "readme.txt", Bytes(30, 'r'));
    writeBytes(c / "Roms" / "GBA" / "my  file.bin", Bytes(9000, 'g'));
    writeBytes(c / "Roms" / ".DS_Store", "ds");

    // An archive is an image when its one remaining file is an .img; OS.IMG beside readme.txt
    // makes a set of two, 700 + 30 = 730 bytes. In the Roms sets .DS_Store is dropped, leaving
    // 9000 + 30 = 9030 bytes, and the four folders are Roms, Roms/GBA, empty and empty/deeper.
    const struct {
        const char* archive;
        const char* format;
        std::vector<std::string> members;
        FirmwareSource::Kind kind;
        std::optional<int64_t> expanded;
        std::optional<int64_t> largest;
        int64_t folders;
    } cases[] = {
        {"image.zip", "zip", {"os.img", "__MACOSX"}, FirmwareSource::Kind::image(ImageEncoding::archiveEntry("os.img")),
         5000, std::nullopt, 0},
        {"image.7z", "7zip", {"os.img"}, FirmwareSource::Kind::image(ImageEncoding::archiveEntry("os.img")), 5000,
         std::nullopt, 0},
        {"two.zip", "zip", {"OS.IMG", "readme.txt"}, FirmwareSource::Kind::files(2), 730, 700, 0},
        {"set.zip", "zip", {"Roms", "readme.txt", "empty"}, FirmwareSource::Kind::files(2), 9030, 9000, 4},
        {"set.7z", "7zip", {"Roms", "readme.txt", "empty"}, FirmwareSource::Kind::files(2), 9030, 9000, 4},
    };
    for (const auto& t : cases) {
        const fs::path archive = makeArchive(c, dir.path() / t.archive, t.format, t.members);
        const FirmwareSource s = FirmwareInspector::inspect(archive);
        EXPECT_EQ(s.kind, t.kind) << t.archive;
        EXPECT_EQ(s.fileSize, int64_t(fs::file_size(archive))) << t.archive;
        EXPECT_EQ(s.expandedSize, t.expanded) << t.archive;
        EXPECT_EQ(s.largestFile, t.largest) << t.archive;
        EXPECT_EQ(s.folderCount, t.folders) << t.archive;
        EXPECT_TRUE(s.modified.has_value());
    }

    // The name with two blanks comes through the real listing intact.
    const auto entries = FirmwareInspector::listArchive(dir.path() / "set.zip");
    EXPECT_NE(std::find(entries.begin(), entries.end(), Entry{"Roms/GBA/my  file.bin", 9000, false, false}),
              entries.end());
}

TEST(FirmwareInspector, ArchivesWithoutFilesOrWithLinksAreRefused) {
    TempDir dir;
    const fs::path c = dir.path() / "content";
    fs::create_directories(c / "a" / "b");
    fs::create_directories(c / "__MACOSX");
    writeBytes(c / "os.img", "image");
    fs::create_symlink("os.img", c / "link.img");
    fs::create_symlink("../os.img", c / "__MACOSX" / "hidden");
    writeBytes(c / "__MACOSX" / "._a", "x");

    // The archive has entries, but they are folders, and an archive without a file counts as
    // empty.
    makeArchive(c, dir.path() / "folders.zip", "zip", {"a"});
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "folders.zip"); }),
              FirmwareError::empty("folders.zip"));
    // The file in it is a Mac file, which is dropped before files are counted, so this ends like
    // the archive of folders.
    makeArchive(c, dir.path() / "macfiles.zip", "zip", {"a", "__MACOSX/._a"});
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "macfiles.zip"); }),
              FirmwareError::empty("macfiles.zip"));

    // One link refuses the whole archive, even though os.img beside it would be usable.
    makeArchive(c, dir.path() / "link.zip", "zip", {"os.img", "link.img"});
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "link.zip"); }).value().message(),
              "link.zip has links, which SD cards can't hold. Nothing was erased.");
    // The link lies in the folder whose files are otherwise dropped. Links must be looked for
    // before that happens, or this archive would pass as a plain image.
    makeArchive(c, dir.path() / "maclink.7z", "7zip", {"os.img", "__MACOSX/hidden"});
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "maclink.7z"); }),
              FirmwareError::hasLinks("maclink.7z"));
}

TEST(FirmwareInspector, DescribesListingsIntoImagesAndFileSets) {
    // No file is created here: the results checked below come from the entries, the path's name
    // and the size of 10 passed in.
    const fs::path url = "/tmp/fw.zip";
    auto file = [](std::string path, int64_t size) { return Entry{std::move(path), size, false, false}; };
    auto folder = [](std::string path) { return Entry{std::move(path), 0, true, false}; };

    // Mac files are dropped before counting; the one remaining .img is the image.
    FirmwareSource s = FirmwareInspector::describeArchive(
        url, 10, {file("os.img", 4096), file("__MACOSX/._os.img", 120), file("dir/._x", 1), file(".DS_Store", 6)});
    EXPECT_EQ(s.kind, FirmwareSource::Kind::image(ImageEncoding::archiveEntry("os.img")));
    EXPECT_EQ(s.expandedSize, 4096);
    EXPECT_EQ(s.fileSize, 10);
    // The dropped dir/._x doesn't make dir count: folders are taken from the files that remain.
    EXPECT_EQ(s.folderCount, 0);

    // Folders: a and a/b, counted once each.
    s = FirmwareInspector::describeArchive(url, 10, {file("a/b/c.bin", 3), file("./a/d.bin", 4), folder("a")});
    EXPECT_EQ(s.kind, FirmwareSource::Kind::files(2));
    // A file's parent folders count even without entries of their own, as a/b shows. The leading
    // "./" is removed first, so ./a/d.bin and the entry for a add no second a.
    EXPECT_EQ(s.folderCount, 2);
    EXPECT_EQ(s.largestFile, 4);

    // Sizes of 0 and below add nothing; a sum past the range stops at the largest value.
    s = FirmwareInspector::describeArchive(url, 10, {file("z", 0), file("n", -5), file("p", 7)});
    // Adding the -5 would have given 2 instead of 7.
    EXPECT_EQ(s.expandedSize, 7);
    EXPECT_EQ(s.largestFile, 7);
    // The second entry already takes the sum past the range, and the third checks that the capped
    // total stays put when more is added.
    s = FirmwareInspector::describeArchive(url, 10, {file("x", INT64_MAX - 1), file("y", 2), file("z", 5)});
    EXPECT_EQ(s.expandedSize, INT64_MAX);

    // "." and "./" folder entries name no folder; a lone file that isn't .img is a set of one.
    s = FirmwareInspector::describeArchive(url, 10, {folder("."), folder("./"), file("./boot.bin", 1)});
    EXPECT_EQ(s.kind, FirmwareSource::Kind::files(1));
    EXPECT_EQ(s.folderCount, 0);

    // A path that holds no non-empty part stays; "._" only counts in the last part.
    s = FirmwareInspector::describeArchive(url, 10, {file("//", 1), file("._dir/a.img", 2)});
    EXPECT_EQ(s.kind, FirmwareSource::Kind::files(2));
    // The folder is ._dir. Its a.img is kept because the last part of the path has no "._", and
    // with two files left the .img is not taken as the image.
    EXPECT_EQ(s.folderCount, 1);

    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::describeArchive(url, 10, {folder("a"), file("._b", 3)}); }),
              FirmwareError::empty("fw.zip"));
}

TEST(FirmwareInspector, CheckUnchangedComparesSizeAndDate) {
    TempDir dir;
    const fs::path path = dir.path() / "os.img";
    writeBytes(path, "12345678");
    setModified(path, 1'600'000'000);
    // Records a size of 8 bytes and the date set above; the checks below compare the file with
    // this record.
    const FirmwareSource source = FirmwareInspector::inspect(path);
    EXPECT_NO_THROW(FirmwareInspector::checkUnchanged(source));

    setModified(path, 1'600'000'001); // same size, other date
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::checkUnchanged(source); }).value().message(),
              "os.img changed after it was checked. Choose it again. Nothing was erased.");

    // Puts the recorded date back, and line by line the next steps change the size alone: writing
    // moves the date, so it has to be set once more afterwards.
    setModified(path, 1'600'000'000);
    writeBytes(path, "123456789");
    setModified(path, 1'600'000'000); // same date, other size
    EXPECT_THROW(FirmwareInspector::checkUnchanged(source), FirmwareError);

    // Still carries the date at this point. With a size of 9 it matches the file as it now is,
    // which shows that the throw after the reset comes from the missing date.
    FirmwareSource undated = source;
    undated.fileSize = 9;
    EXPECT_NO_THROW(FirmwareInspector::checkUnchanged(undated));
    undated.modified.reset(); // one side without a date counts as changed
    EXPECT_THROW(FirmwareInspector::checkUnchanged(undated), FirmwareError);

    fs::remove(path);
    // A file that is gone counts as changed here, whereas inspect reports a missing file as empty.
    EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::checkUnchanged(source); }), FirmwareError::changed("os.img"));
}

TEST(FirmwareSource, SummaryAndErrorMessages) {
    FirmwareSource s;
    s.url = "/x/fw.zip";
    s.kind = FirmwareSource::Kind::files(1);
    // The count is put before a fixed word, so one file also reads "files".
    EXPECT_EQ(s.summary(), "1 files");
    s.kind = FirmwareSource::Kind::files(1234);
    EXPECT_EQ(s.summary(), "1234 files");
    s.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    s.fileSize = 1'000'000;
    s.expandedSize = 1'500'000;
    // An image is summed up by its expanded size when that is known, in decimal units: 1,500,000
    // bytes are 1.5 MB. Without it the summary falls back to the file size.
    EXPECT_EQ(s.summary(), "1.5 MB image");
    s.expandedSize.reset();
    EXPECT_EQ(s.summary(), "1 MB image");

    // These texts are shown to the user, so they are compared whole. doesNotFit takes the bytes
    // needed first and the card's capacity second; sizes drop trailing zeros, so 8,000,000,000
    // reads 8 GB.
    const struct {
        FirmwareError error;
        const char* message;
    } cases[] = {
        {FirmwareError::unsupported("a.iso"), "Can't use a.iso. Use .img, .img.gz, .img.xz, .zip or .7z."},
        {FirmwareError::unreadable("truncated gzip header"), "Couldn't read the file: truncated gzip header"},
        {FirmwareError::empty("x.txt"), "x.txt is empty."},
        {FirmwareError::hasLinks("fw.zip"), "fw.zip has links, which SD cards can't hold. Nothing was erased."},
        {FirmwareError::doesNotFit(31'910'000'000, 8'000'000'000),
         "Needs about 31.91 GB; the card holds 8 GB. Nothing was erased."},
        {FirmwareError::fileTooLargeForFAT32(4'500'000'000), "Has a 4.5 GB file, too big for FAT32. Nothing was erased."},
        {FirmwareError::damaged("fw.7z"), "fw.7z is damaged. Download it again. Nothing was erased."},
        {FirmwareError::changed("os.img"), "os.img changed after it was checked. Choose it again. Nothing was erased."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(FirmwareError::doesNotFit(1, 2), FirmwareError::doesNotFit(1, 2));
    // Equality covers the values and their order as well as the kind of error; the next check
    // shows that the same name under two kinds is not equal. Tests that compare whole errors rely
    // on both.
    EXPECT_FALSE(FirmwareError::doesNotFit(1, 2) == FirmwareError::doesNotFit(2, 1));
    EXPECT_FALSE(FirmwareError::empty("a") == FirmwareError::changed("a"));
}

} // namespace FLINTEL_TEST_FILE
