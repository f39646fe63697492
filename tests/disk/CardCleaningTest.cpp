// Card volume cleaning: the card-volume test, the Spotlight marker, the sweep of macOS
// files and the dot_clean run with its before/after counting. A stand-in dot_clean
// script lets each test decide what the tool removes; the bay's own tool runs too.
#include "disk/CardCleaning.h"

#include "base/Fd.h"
#include "platform/Paths.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace flintel;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

// Makes the missing parent folders first, so a test can name a deep path in one call. A file
// already there gets the new contents.
void touch(const fs::path& path, std::string_view contents = "x") {
    fs::create_directories(path.parent_path());
    writeFile(path, contents);
}

// A folder whose entries can't be added or removed for the life of the object: the
// immutable flag for root (who ignores permissions), else read-only permissions.
class FrozenFolder {
public:
    // Never fails the test by itself: if the folder can't be frozen, ok_ stays false, the
    // destructor does nothing and the test is expected to skip. The path goes to the shell in
    // single quotes, so it must not contain one.
    explicit FrozenFolder(fs::path folder) : folder_(std::move(folder)) {
        if (::geteuid() == 0) {
            ok_ = std::system(("chattr +i '" + folder_.string() + "' 2>/dev/null").c_str()) == 0;
        } else {
            std::error_code ec;
            // Read and execute still let the entries be listed and reached; without write none can
            // be added or removed.
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, ec);
            ok_ = !ec;
        }
    }
    // Runs at the end of the test body, before the fixture's members are destroyed, so whatever
    // deletes the tree later finds it thawed. The non-root branch grants the owner full access and
    // does not restore the earlier mode.
    ~FrozenFolder() {
        if (!ok_) return;
        if (::geteuid() == 0) {
            [[maybe_unused]] int rc = std::system(("chattr -i '" + folder_.string() + "'").c_str());
        } else {
            std::error_code ec;
            fs::permissions(folder_, fs::perms::owner_all, ec);
        }
    }
    explicit operator bool() const { return ok_; }

private:
    fs::path folder_;
    bool ok_ = false;
};

// A bay folder with one volume, and a tools folder whose dot_clean is a shell script.
class CardCleaning : public ::testing::Test {
protected:
    // The tools folder starts out empty, so a test has to call dotClean() before cleanCard()
    // unless it wants the tool to be missing.
    void SetUp() override {
        ::setenv("FLINTEL_BAY", (dir.path() / "bay").c_str(), 1);
        ::setenv("FLINTEL_TOOLS_DIR", (dir.path() / "tools").c_str(), 1);
        fs::create_directories(volume);
        fs::create_directories(dir.path() / "tools");
    }
    // The environment belongs to the whole process, so a variable left set would reach tests that
    // set up a bay of their own.
    void TearDown() override {
        ::unsetenv("FLINTEL_BAY");
        ::unsetenv("FLINTEL_TOOLS_DIR");
    }

    // The body runs with -m as $1 and the volume's path as $2. The script needs the execute
    // permission to be started at all; a second call replaces it.
    void dotClean(const std::string& body) {
        fs::path script = dir.path() / "tools" / "dot_clean";
        writeFile(script, "#!/bin/sh\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    // Order matters: volumes is built from dir and volume from volumes, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path volumes = dir.path() / "bay" / "Volumes";
    fs::path volume = volumes / "SDCARD";
};

TEST_F(CardCleaning, OnlyAPathDirectlyUnderTheVolumesRootIsACardVolume) {
    fs::create_directories(volume / "Roms");
    fs::create_directories(dir.path() / "elsewhere" / "Volumes" / "SDCARD");
    // The links differ in where they lead: Boot and Away out of the volumes root, Alias to a real
    // volume directly under it, Dangling nowhere.
    fs::create_symlink("/", volumes / "Boot");
    fs::create_symlink(dir.path() / "elsewhere", volumes / "Away");
    fs::create_symlink(volume, volumes / "Alias");
    fs::create_symlink(dir.path() / "missing", volumes / "Dangling");
    // Leads to a real volume but lies outside the volumes root, so the path as given has to be
    // under the root too, not only its target.
    fs::create_symlink(volume, dir.path() / "outside-link");
    touch(volumes / "NotAFolder", "a file");
    const std::string v = volumes.string();
    struct Case {
        std::string path;
        bool expected;
    };
    // Dots and doubled slashes are folded before the path is judged, and the folders they cancel
    // need not exist: /SDCARD/../../Volumes/SDCARD/x/.. comes down to /SDCARD although there is no
    // x, while /SDCARD/.. comes down to the root itself and is refused.
    const Case cases[] = {
        {v + "/SDCARD", true},
        {v + "/SDCARD/", true},
        {v + "//SDCARD//", true},
        {v + "/./SDCARD", true},
        {v + "/Roms/../SDCARD", true},
        {v + "/Alias", true},
        {v + "/SDCARD/Roms", false},
        {v + "/SDCARD/..", false},
        {v + "/SDCARD/../..", false},
        {v + "/SDCARD/../../Volumes/SDCARD/x/..", true},
        {v, false},
        {v + "/", false},
        {v + "/.", false},
        {(dir.path() / "bay" / "volumes" / "SDCARD").string(), false},
        {(dir.path() / "elsewhere" / "Volumes" / "SDCARD").string(), false},
        {(dir.path() / "outside-link").string(), false},
        {v + "/Boot", false},
        {v + "/Boot/", false},
        {v + "/Away", false},
        {v + "/Dangling", false},
        {v + "/NotMounted", false},
        {v + "/NotMounted/", false},
        {v + "/NotAFolder", false},
        {"/Volumes/SDCARD", false},
        {"/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isCardVolume(c.path), c.expected) << c.path;
}

TEST_F(CardCleaning, SpotlightMarkerIsWrittenOnlyOnCardVolumes) {
    // A marker with old contents is replaced by an empty one, and the trailing slash on the path
    // makes no difference.
    touch(volume / ".metadata_never_index", "old");
    EXPECT_TRUE(disableSpotlight(volume.string() + "/").empty());
    EXPECT_EQ(readFile(volume / ".metadata_never_index"), "");

    fs::create_directories(volume / "Roms");
    std::string inside = (volume / "Roms").string();
    // A folder inside a volume is refused with a warning that quotes the path just as it was
    // passed.
    EXPECT_EQ(disableSpotlight(inside), std::vector<std::string>{"Skipped " + inside + ": not a mounted card volume."});
    EXPECT_FALSE(fs::exists(volume / "Roms" / ".metadata_never_index"));
}

TEST_F(CardCleaning, SpotlightMarkerReplacesALinkInsteadOfWritingThroughIt) {
    fs::path outside = dir.path() / "precious";
    touch(outside, "keep me");
    fs::create_symlink(outside, volume / ".metadata_never_index");
    EXPECT_TRUE(disableSpotlight(volume.string()).empty());
    // Writing through the link would have emptied this file.
    EXPECT_EQ(readFile(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(volume / ".metadata_never_index"));
}

// A temporary that an earlier run, cut short, left under any name is no obstacle.
TEST_F(CardCleaning, SpotlightMarkerIsWrittenPastATemporaryLeftBehind) {
    // The leftover carries this process's own ID, so a temporary named by the process ID alone
    // would run into it.
    touch(volume / (".metadata_never_index." + std::to_string(::getpid()) + ".tmp"), "left by a crash");
    EXPECT_EQ(disableSpotlight(volume.string()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(volume / ".metadata_never_index"));
}

TEST_F(CardCleaning, SpotlightMarkerFailureIsAWarning) {
    FrozenFolder frozen(volume);
    // In a folder that isn't frozen the marker would be written and the failure never seen.
    if (!frozen) GTEST_SKIP() << "can't freeze a folder here";
    EXPECT_EQ(disableSpotlight(volume.string()), std::vector<std::string>{"Couldn't write .metadata_never_index."});
    EXPECT_FALSE(fs::exists(volume / ".metadata_never_index"));
}

TEST_F(CardCleaning, SweepRemovesRootSystemFoldersAndJunkAtEveryDepth) {
    touch(volume / ".Spotlight-V100" / "Store" / "db");
    touch(volume / ".fseventsd" / "log");
    touch(volume / ".Trashes" / "501" / "old.txt");
    touch(volume / ".DS_Store");
    touch(volume / "Roms" / ".DS_Store");
    touch(volume / "Roms" / "deep" / "._game.gba");
    touch(volume / "Roms" / ".apdisk");
    // A folder whose own name is junk goes as a whole and counts once; the ._inner inside it adds
    // nothing to the total.
    touch(volume / "._Roms" / "._inner");
    touch(volume / "._Roms" / "inner.txt");
    // .Trashes is a system folder only at the volume's root, so this one stays.
    touch(volume / "Roms" / ".Trashes" / "kept");
    touch(volume / "Roms" / "game.gba");
    // Names are compared with their case, and ._ counts only at the start of a name, so this file
    // and x._y both stay.
    touch(volume / ".ds_store");
    touch(volume / "x._y");
    fs::create_symlink("/", volume / "._link");
    fs::create_symlink("/", volume / "Roms" / "root-link");

    CleaningResult result = removeMacFiles(volume);
    // 3 system folders + .DS_Store twice + ._game.gba + .apdisk + ._Roms (whole) + ._link.
    EXPECT_EQ(result.removed, 9);
    EXPECT_TRUE(result.warnings.empty());
    // symlink_status looks at the link itself; a plain exists() would follow ._link to "/" and
    // find it there even if the link were the thing left behind.
    for (const char* gone : {".Spotlight-V100", ".fseventsd", ".Trashes", ".DS_Store", "Roms/.DS_Store",
                             "Roms/deep/._game.gba", "Roms/.apdisk", "._Roms", "._link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(volume / gone))) << gone;
    for (const char* kept : {"Roms/.Trashes/kept", "Roms/game.gba", ".ds_store", "x._y", "Roms/root-link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(volume / kept))) << kept;
    EXPECT_TRUE(fs::exists("/bin")); // the link to "/" went, not what it points at
}

TEST_F(CardCleaning, SweepReportsWhatItCouldNotRemove) {
    touch(volume / "Locked" / ".DS_Store");
    touch(volume / ".fseventsd" / "inner" / "log");
    touch(volume / ".Spotlight-V100" / "inner" / "db");
    // Freezing the inner folders keeps their files in place, so the system folders around them
    // can't be removed either.
    FrozenFolder a(volume / "Locked"), b(volume / ".fseventsd" / "inner"), c(volume / ".Spotlight-V100" / "inner");
    if (!a || !b || !c) GTEST_SKIP() << "can't freeze a folder here";

    CleaningResult result = removeMacFiles(volume);
    EXPECT_EQ(result.removed, 0);
    // Three items stay but there are two warnings, the system folders' first and the junk files'
    // second; .Spotlight-V100 gets none of its own.
    ASSERT_EQ(result.warnings.size(), 2u);
    EXPECT_TRUE(result.warnings[0].starts_with("Couldn't remove .fseventsd: ")) << result.warnings[0];
    EXPECT_TRUE(result.warnings[1].starts_with("Couldn't remove .DS_Store: ")) << result.warnings[1];
}

// Calls the sweep directly, without the card volume test that would turn this path away with a
// different warning.
TEST_F(CardCleaning, SweepOfAnUnreadableVolumeSaysSo) {
    fs::path missing = volumes / "GONE";
    EXPECT_EQ(removeMacFiles(missing), (CleaningResult{0, {"Couldn't read " + missing.string() + "."}}));
}

TEST_F(CardCleaning, ToolShareAndSweepAddUp) {
    for (int i = 0; i < 10; ++i) touch(volume / "Roms" / ("._f" + std::to_string(i)));
    // The script takes ._f0 to ._f6, which is 7 files, and leaves 3 for the sweep: 10 in all. Any
    // first argument other than -m makes it exit with 2, and the warning from that would break the
    // comparison below.
    dotClean(R"(test "$1" = -m || exit 2
for i in 0 1 2 3 4 5 6; do rm -f "$2/Roms/._f$i"; done)");
    CleaningResult result = cleanCard(volume.string());
    EXPECT_EQ(result, (CleaningResult{10, {}}));
    EXPECT_TRUE(fs::is_empty(volume / "Roms"));
}

TEST_F(CardCleaning, ToolThatAddsFilesCountsZero) {
    touch(volume / "._a");
    // One junk file before the run and three after it.
    dotClean(R"(touch "$2/._b" "$2/._c")");
    CleaningResult result = cleanCard(volume.string());
    // The tool's share is 0, not -2; the sweep then removes the three.
    EXPECT_EQ(result, (CleaningResult{3, {}}));
}

TEST_F(CardCleaning, ToolFailuresBecomeTheFirstWarningAndCleaningGoesOn) {
    touch(volume / "._a");
    touch(volume / ".Trashes" / "x");
    dotClean("echo 'dot_clean: no permission' >&2; exit 1");
    CleaningResult failed = cleanCard(volume.string());
    // The prefix is put before the tool's own error line, which here begins with the same word.
    // The 2 are ._a and .Trashes, both taken by the sweep after the tool failed.
    EXPECT_EQ(failed, (CleaningResult{2, {"dot_clean: dot_clean: no permission"}}));

    touch(volume / "._a");
    // With nothing on stderr to quote, the warning falls back to the command and its exit code.
    dotClean("exit 3");
    CleaningResult silent = cleanCard(volume.string());
    EXPECT_EQ(silent, (CleaningResult{1, {"dot_clean: dot_clean -m " + volume.string() + " failed (exit 3)."}}));

    touch(volume / "._a");
    fs::remove(dir.path() / "tools" / "dot_clean");
    CleaningResult missing = cleanCard(volume.string());
    EXPECT_EQ(missing.removed, 1);
    ASSERT_EQ(missing.warnings.size(), 1u);
    // The wording for a tool that can't be started isn't pinned, only that some text follows the
    // prefix.
    EXPECT_TRUE(missing.warnings[0].starts_with("dot_clean: ")) << missing.warnings[0];
    EXPECT_GT(missing.warnings[0].size(), std::string("dot_clean: ").size());
    EXPECT_FALSE(fs::exists(volume / "._a"));
}

TEST_F(CardCleaning, PathsOutsideACardVolumeAreNeverTouched) {
    fs::path outside = dir.path() / "outside";
    touch(outside / "._keep");
    touch(outside / ".DS_Store");
    touch(outside / ".Trashes" / "x");
    fs::create_symlink(outside, volumes / "Link");
    fs::create_symlink("/", volumes / "Boot");
    touch(volume / "Sub" / "._keep");
    touch(volumes / "._keep");
    // Leaves a trace in the folder it is given, so a run on the outside folder would show up in
    // the check below.
    dotClean(R"(touch "$2/.dot_clean-ran")");

    const std::string v = volumes.string();
    for (std::string path : {outside.string(), v + "/Link", v + "/Link/", v + "/Boot", v, v + "/",
                             v + "/SDCARD/Sub", v + "/SDCARD/Sub/../..", v + "/SDCARD/../../outside",
                             (dir.path() / "bay" / "volumes" / "SDCARD").string()}) {
        // The whole result is compared: nothing removed, and the refusal as the only warning, with
        // no word from the tool.
        EXPECT_EQ(cleanCard(path), (CleaningResult{0, {"Skipped " + path + ": not a mounted card volume."}})) << path;
        EXPECT_EQ(disableSpotlight(path), std::vector<std::string>{"Skipped " + path + ": not a mounted card volume."});
    }
    for (auto kept : {outside / "._keep", outside / ".DS_Store", outside / ".Trashes" / "x", volume / "Sub" / "._keep",
                      volumes / "._keep"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_FALSE(fs::exists(outside / ".dot_clean-ran"));
    EXPECT_FALSE(fs::exists(outside / ".metadata_never_index"));
}

// Uses the bay's own tool in place of a script, so it stands apart from the fixture above and its
// environment.
TEST(CardCleaningOnBay, TheBaysDotCleanShareIsCounted) {
    test::BayFixture bay;
    TempDir files;
    for (int i = 0; i < 10; ++i) writeFile(files.path() / ("._f" + std::to_string(i)), "x");
    writeFile(files.path() / "game.gba", "x");
    test::CardOptions options;
    options.files = files.path();
    std::string disk = bay.insert(options);
    std::string volume = bay.mountedPath(disk + "s1")->string();

    // The tool is told to leave some files behind; the sweep picks them up, so the total is 10
    // however the two share the work.
    bay.fault(disk, "dotCleanLeaves", "3");
    EXPECT_EQ(cleanCard(volume), (CleaningResult{10, {}}));
    EXPECT_TRUE(fs::exists(fs::path(volume) / "game.gba"));

    writeFile(fs::path(volume) / "._again", "x");
    bay.fault(disk, "dotCleanFails");
    CleaningResult failed = cleanCard(volume);
    // The tool fails, so the one file removed is the sweep's.
    EXPECT_EQ(failed.removed, 1);
    ASSERT_EQ(failed.warnings.size(), 1u);
    EXPECT_TRUE(failed.warnings[0].starts_with("dot_clean: ")) << failed.warnings[0];
}

} // namespace FLINTEL_TEST_FILE
