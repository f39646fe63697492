// The model of the archive tool's extraction that the archive checks' fuzz target holds
// the checks against, held itself against what the tool really makes of zips whose
// entries are named as no archiver here would name them.
#include "support/ExtractionModel.h"

#include "WritingFixtures.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/ArchiveListing.h"
#include "writing/InstallJob.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

std::map<std::string, bool> treeUnder(const fs::path& folder) {
    std::map<std::string, bool> tree;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        tree[fs::relative(item.path(), folder).string()] = item.is_directory();
    return tree;
}

TEST(ExtractionModel, MakesWhatTheToolMakes) {
    struct Item {
        std::string name;
        bool isDirectory = false;
    };
    const struct {
        const char* label;
        std::vector<Item> items;
    } cases[] = {
        {"a file \"s/.\" before \"s/s\"", {{"s/."}, {"s/s"}}},
        {"a file \"s/.\" after \"s/s\"", {{"s/s"}, {"s/."}}},
        {"dots and slashes", {{"a/./b"}, {"./c"}, {"d/."}, {"e/./."}, {"f/./", true}, {"g/.//."}, {"a//h"}, {"/abs"}}},
        {"\"..\" parts", {{"a"}, {"../b"}, {"c/../d"}}},
        {"a file named \".\"", {{"a"}, {"."}}},
        {"a file named \"/.\"", {{"a"}, {"/."}}},
        {"entries replacing each other", {{"d/", true}, {"d"}, {"e"}, {"e/", true}, {"q/./", true}, {"q"}, {"a"}, {"a"}}},
        {"a file over a folder that isn't empty", {{"n/x"}, {"n"}}},
        {"a folder needed where a file is", {{"d"}, {"d/x"}}},
        {"Mac files anywhere in a path",
         {{"a/__MACOSX/b"}, {"a/._c/d"}, {"x/.DS_Store/y"}, {"__MACOSX/../evil"}, {"._e/../f"}, {"keep"}}},
        {"the top folder", {{"./", true}, {"/", true}, {"a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::vector<StoredEntry> stored;
        for (const Item& item : c.items)
            stored.push_back({item.name, item.isDirectory ? "" : "x", std::nullopt, false,
                              item.isDirectory ? 040755u : 0100644u});
        const fs::path archive = storedZip(dir.path() / "fw.zip", stored);
        // The model reads the entries as the checks do: through the tool's own listing.
        std::vector<ModelEntry> entries;
        for (const FirmwareInspector::Entry& e : FirmwareInspector::listArchive(archive))
            entries.push_back({e.path, e.isDirectory});
        ASSERT_EQ(entries.size(), c.items.size());

        fs::create_directory(dir.path() / "card");
        const CommandResult run = flintel::run(platform::toolPath(platform::Tool::bsdtar),
                                               extractArguments(archive, (dir.path() / "card").string()));
        const ModelExtraction model = extractAsTheTool(entries, ModelNames::exact);
        EXPECT_EQ(model.failed, run.status != 0) << run.stderrText;
        EXPECT_EQ(model.tree, treeUnder(dir.path() / "card"));
    }
}

// On a card, names told apart only by case are one name: folders merge, and a file
// replaced under another name is no longer there as listed.
TEST(ExtractionModel, ACardTellsNamesApartWithoutCase) {
    const ModelExtraction folders =
        extractAsTheTool({{"Docs/a.txt"}, {"docs/b.txt"}, {"DOCS", true}}, ModelNames::ignoringCase);
    EXPECT_FALSE(folders.failed);
    EXPECT_TRUE(folders.asListed);
    EXPECT_EQ(folders.tree, (std::map<std::string, bool>{{"Docs", true}, {"Docs/a.txt", false}, {"Docs/b.txt", false}}));

    const ModelExtraction files = extractAsTheTool({{"Readme.txt"}, {"README.TXT"}}, ModelNames::ignoringCase);
    EXPECT_FALSE(files.failed);
    EXPECT_FALSE(files.asListed);
    EXPECT_EQ(files.tree, (std::map<std::string, bool>{{"README.TXT", false}}));

    const ModelExtraction fileThenFolder = extractAsTheTool({{"Thing"}, {"thing/inside.txt"}}, ModelNames::ignoringCase);
    EXPECT_TRUE(fileThenFolder.failed);
}

} // namespace FLINTEL_TEST_FILE
