// Telling the firmware on a card from its partition labels and marker files.
#include "backup/FirmwareDetection.h"

#include "base/Fd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace flintel;
using CardBackup::DetectedFirmware;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// Plain directories and hand-made records stand in for a card, so detection runs here with no disk
// attached.
class FirmwareDetection : public ::testing::Test {
protected:
    // A mounted volume folder holding `marker` as its version file.
    std::string volumeWithMarker(const std::string& name, const std::string& marker) {
        // A second call with the same name replaces the marker, since the folders may exist
        // already and writeFile overwrites. The case loop below relies on this to reuse one
        // volume.
        fs::path root = temp_.path() / name;
        fs::create_directories(root / ".system");
        writeFile(root / ".system" / "version.txt", marker);
        return root.string();
    }

    // Each record gets the identifier disk4s1, so a test that needs distinct ones sets them
    // itself. Leaving out the mount point makes an unmounted partition.
    static Partition partition(std::string label, std::optional<std::string> mountPoint = std::nullopt) {
        Partition p;
        p.identifier = "disk4s1";
        p.volumeName = std::move(label);
        p.format = "FAT32";
        p.mountPoint = std::move(mountPoint);
        return p;
    }

    TempDir temp_{"flintel-firmware-detection"};
};

// The version is the marker's whole first line, prefix included and trailing blanks cut.
const DetectedFirmware kNextUI{"nextui", "NextUI-4.2.0"};

TEST_F(FirmwareDetection, MarkerFileFirstLineDecides) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<DetectedFirmware> result;
    };
    // Line breaks before the first text are skipped and blanks after it are cut, but blanks before
    // it count: a line ending in a blank still gives NextUI-4.2.0, while one starting with a blank
    // gives nothing. A bad byte rejects the marker even after a good prefix. The version line
    // takes 13 bytes with its break, so the last two markers are 4095 and 4096 bytes long; the
    // longer one is refused outright, although its first line is fine.
    const Case cases[] = {
        {"empty lines, trailing blank", "\n\nNextUI-4.2.0 \n", kNextUI},
        {"CR LF and a trailing tab", "\r\nNextUI-4.2.0\t\r\n", kNextUI},
        {"no-break and ideographic spaces", "NextUI-4.2.0\u00A0\u3000", kNextUI},
        {"a leading tab hides the prefix", "\tNextUI-4.2.0\n", std::nullopt},
        {"other breaks", "\u2028\u0085\v\fNextUI-4.2.0\u2029rest", kNextUI},
        {"no final line break", "NextUI-20250101-1", DetectedFirmware{"nextui", "NextUI-20250101-1"}},
        {"first line is something else", "Version 4\nNextUI-4.2.0\n", std::nullopt},
        {"prefix is case-sensitive", "nextui-4.2.0\n", std::nullopt},
        {"a leading blank hides the prefix", " NextUI-4.2.0\n", std::nullopt},
        {"only line breaks", "\n\r\n\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"invalid UTF-8", "NextUI-4.2.0 \xE9t\xE9\n", std::nullopt},
        {"exactly 4095 bytes", "NextUI-4.2.0\n" + std::string(4095 - 13, 'x'), kNextUI},
        {"4096 bytes", "NextUI-4.2.0\n" + std::string(4096 - 13, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string volume = volumeWithMarker("vol", c.bytes);
        EXPECT_EQ(CardBackup::markedFirmware(volume), c.result) << c.what;
    }
}

// Whatever stands in the marker's place, the answer is an empty optional and not an exception.
TEST_F(FirmwareDetection, MissingOrOddMarkersGiveNothing) {
    EXPECT_EQ(CardBackup::markedFirmware((temp_.path() / "nowhere").string()), std::nullopt);
    fs::create_directories(temp_.path() / "empty");
    EXPECT_EQ(CardBackup::markedFirmware((temp_.path() / "empty").string()), std::nullopt);

    // A folder or a FIFO where the marker should be is not read (a FIFO would block).
    fs::create_directories(temp_.path() / "folder" / ".system" / "version.txt");
    EXPECT_EQ(CardBackup::markedFirmware((temp_.path() / "folder").string()), std::nullopt);
    fs::create_directories(temp_.path() / "fifo" / ".system");
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo((temp_.path() / "fifo" / ".system" / "version.txt").c_str(), 0600), 0);
    EXPECT_EQ(CardBackup::markedFirmware((temp_.path() / "fifo").string()), std::nullopt);
}

TEST_F(FirmwareDetection, LabelsComeBeforeMarkers) {
    std::string marked = volumeWithMarker("NEXTUI", "NextUI-4.2.0\n");

    Card card;
    card.disk.identifier = "disk4";
    // The marked volume comes first in the list, so the label on the second partition wins by its
    // kind and not by its position.
    card.partitions = {partition("NEXTUI", marked), partition("BATOCERA")};
    card.partitions[1].identifier = "disk4s2";
    // A label tells only the family, so the version stays empty even though a marker on the other
    // partition names one.
    EXPECT_EQ(CardBackup::detectFirmware(card), (DetectedFirmware{"knulli", std::nullopt}));

    card.partitions[1].volumeName = "batocera"; // labels are case-sensitive
    EXPECT_EQ(CardBackup::detectFirmware(card), kNextUI);

    card.partitions[1].volumeName = "BRICKBOOT";
    EXPECT_EQ(CardBackup::detectFirmware(card), (DetectedFirmware{"tortos", std::nullopt}));

    // No mounted volume and no known label.
    card.partitions = {partition("NEXTUI"), partition("KNULLI")};
    // Neither name counts as a known label, and without a mount point there is no marker to look
    // for.
    EXPECT_EQ(CardBackup::detectFirmware(card), std::nullopt);
}

TEST_F(FirmwareDetection, MountedVolumesAreTriedInOrder) {
    std::string plain = (temp_.path() / "PLAIN").string();
    fs::create_directories(plain);
    std::string first = volumeWithMarker("FIRST", "NextUI-1\n");
    std::string second = volumeWithMarker("SECOND", "NextUI-2\n");
    Card card;
    // PLAIN is mounted but has no marker, so the search has to go on past it. FIRST then wins over
    // SECOND, whose marker is just as valid.
    card.partitions = {partition("PLAIN", plain), partition("FIRST", first), partition("SECOND", second)};
    EXPECT_EQ(CardBackup::detectFirmware(card), (DetectedFirmware{"nextui", "NextUI-1"}));
}

// A new label or marker in the tables breaks these counts, so this test has to change along with
// them.
TEST_F(FirmwareDetection, TablesHoldTheKnownFamilies) {
    EXPECT_EQ(CardBackup::firmwareByVolumeLabel().size(), 2u);
    ASSERT_EQ(CardBackup::firmwareMarkers().size(), 1u);
    EXPECT_EQ(CardBackup::firmwareMarkers()[0].path, ".system/version.txt");
    EXPECT_EQ(CardBackup::foldersByFirmware().at("nextui"),
              (std::vector<std::string>{"Bios", "Saves", ".userdata"}));
    // A card can be detected as knulli and still have no folder list, so a lookup by firmware must
    // allow for a missing entry.
    EXPECT_EQ(CardBackup::foldersByFirmware().count("knulli"), 0u);
}

} // namespace FLINTEL_TEST_FILE
