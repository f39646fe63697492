// The clean and eject jobs: their guards, the identity re-check of a clean, the
// result texts, and the listing at their end.
#include "JobFixture.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Phase = AppModel::Phase;

// Runs clean and eject jobs on a model whose disk work is faked. The cleaning fake records the
// path of each volume it is given and answers from a table, so a test can check which volumes were
// reached as well as the text made from the results. withCard() sets up a selected card, a job is
// started, and its phase can be read before the main queue has run. settleListing() then carries
// the job through to the listing that ends it. The guard tests skip that last step, because a
// refused job leaves the phase alone.
class CleanEject : public JobTest {
protected:
    CleanEject() {
        // A path missing from results gets a default CleaningResult, so tests that only care which
        // volumes were cleaned can leave the table empty.
        services.cleanCard = [this](const Card&, const std::string& volume) {
            std::lock_guard lock(mutex);
            cleaned.push_back(volume);
            auto it = results.find(volume);
            return it == results.end() ? CleaningResult{} : it->second;
        };
    }

    std::mutex mutex;
    std::vector<std::string> cleaned;
    // Keyed by mount point, such as /Volumes/CARD; a bare volume name would never be found.
    std::map<std::string, CleaningResult> results;
};

TEST_F(CleanEject, CleanDetail) {
    struct Case {
        const char* name;
        std::vector<std::string> volumes;
        std::map<std::string, CleaningResult> results;
        std::string detail;
    };
    // The counts of all volumes are added, 3 + 2 giving 5, and the noun follows the total.
    // Warnings follow after a blank line, one per line in volume order, even when the total is 0.
    const Case cases[] = {
        {"two volumes", {"CARD", "DATA"}, {{"/Volumes/CARD", {3, {}}}, {"/Volumes/DATA", {2, {}}}},
         "Removed 5 macOS items. Eject before unplugging."},
        {"one item", {"CARD"}, {{"/Volumes/CARD", {1, {}}}}, "Removed 1 macOS item. Eject before unplugging."},
        {"items and warnings", {"CARD", "DATA"},
         {{"/Volumes/CARD", {2, {"W1"}}}, {"/Volumes/DATA", {0, {"W2"}}}},
         "Removed 2 macOS items. Eject before unplugging.\n\nW1\nW2"},
        {"only a warning", {"CARD"}, {{"/Volumes/CARD", {0, {"dot_clean failed"}}}},
         "Already clean.\n\ndot_clean failed"},
        {"nothing at all", {"CARD"}, {{"/Volumes/CARD", {0, {}}}}, "Already clean."},
    };
    for (const auto& c : cases) {
        // The record belongs to the fixture and outlives a case; left alone, the second case would
        // still hold the first one's two paths.
        cleaned.clear();
        results = c.results;
        auto& m = withCard(mountedCard("disk4", 7, c.volumes));
        // Set beforehand so that the check after clean() shows the job resetting the flag, not
        // merely finding it false.
        m.setResultOutlivesCard(true);
        m.clean();
        // The main queue hasn't run yet, so clean() itself must have set this phase. With CARD and
        // DATA mounted, the title names only the first.
        EXPECT_EQ(m.phase(), Phase::working("Cleaning CARD", {0.3, "Removing macOS files"}));
        EXPECT_FALSE(m.canStop());
        EXPECT_FALSE(m.resultOutlivesCard());
        settleListing();
        EXPECT_EQ(m.phase(), Phase::succeeded("Card cleaned", c.detail, "disk4", false)) << c.name;
        std::vector<std::string> expected;
        for (const auto& v : c.volumes) expected.push_back("/Volumes/" + v);
        // Comparing whole vectors also fixes the order of the volumes and shows that none is
        // cleaned twice.
        EXPECT_EQ(cleaned, expected) << c.name;
        EXPECT_FALSE(m.jobTask());
    }
}

// Sets the listed card apart from the one a re-read finds. The clean needs a registry ID that is
// present and the same in both: 7 against 8 is refused, and so are two missing IDs, although they
// compare equal.
TEST_F(CleanEject, ACardThatChangedIsNotCleaned) {
    struct Case {
        const char* name;
        std::optional<uint64_t> listedID;
        std::vector<Card> attachedCards;
    };
    const Case cases[] = {
        {"another medium", 7, {mountedCard("disk4", 8)}},
        {"listed without a registry ID", std::nullopt, {mountedCard("disk4", std::nullopt)}},
        {"gone", 7, {}},
    };
    for (const auto& c : cases) {
        cleaned.clear();
        auto& m = withCard(mountedCard("disk4", c.listedID));
        // Must follow withCard(), which attaches the listed card itself and would undo the swap.
        setAttached(c.attachedCards);
        m.clean();
        settleListing();
        EXPECT_EQ(cleaned, std::vector<std::string>{}) << c.name;
        if (c.attachedCards.empty()) {
            EXPECT_EQ(m.phase(), Phase::idle()) << c.name; // its result left with the card
        } else {
            EXPECT_EQ(m.phase(),
                      Phase::succeeded("Card cleaned", "The card changed, so nothing was cleaned.", "disk4", false))
                << c.name;
        }
    }
}

TEST_F(CleanEject, CleanGuards) {
    auto locked = mountedCard("disk4", 7);
    locked.disk.isWritable = false;
    struct Case {
        const char* name;
        Card card;
        Phase phase;
    };
    const Case cases[] = {
        {"locked", locked, Phase::idle()},
        {"no mounted volume", card("disk4", 7), Phase::idle()},
        {"another job works", mountedCard("disk4", 7), Phase::working("Ejecting CARD", {0.5, "Ejecting"})},
    };
    for (const auto& c : cases) {
        auto& m = withCard(c.card);
        m.setPhase(c.phase);
        m.clean();
        // No queue run is needed here: an accepted clean changes the phase before clean() returns.
        EXPECT_EQ(m.phase(), c.phase) << c.name;
    }
    auto& m = withCard(mountedCard("disk4", 7));
    m.setSelectedCardID(std::nullopt);
    m.clean();
    EXPECT_EQ(m.phase(), Phase::idle());
    EXPECT_TRUE(cleaned.empty());
}

TEST_F(CleanEject, NoOtherJobBetweenAConfirmationAndItsFirstStep) {
    auto& m = withCard(mountedCard("disk4", 7));
    // Shows that the card allows all four jobs at first, so the refusals below can only come from
    // the confirmed job.
    EXPECT_TRUE(m.canClean() && m.canBackUp() && m.canRestore() && m.canEject());
    m.requestStart();
    ASSERT_TRUE(m.pendingJob());
    m.confirm(BackUpFirst::no);
    // The runner's first step hasn't run: the phase still reads idle, but the job
    // is on its way, and nothing else may start or look as if it could.
    ASSERT_TRUE(m.jobTask());
    ASSERT_EQ(m.phase(), Phase::idle());
    // The answers are taken here, before any queued step can run; the loop only reports them.
    const std::vector<std::pair<const char*, bool>> rules{
        {"start", m.canStart()}, {"clean", m.canClean()}, {"back up", m.canBackUp()},
        {"restore", m.canRestore()}, {"eject", m.canEject()},
    };
    for (const auto& [rule, allowed] : rules) EXPECT_FALSE(allowed) << rule;
    // Called directly, because the methods must refuse by themselves and not rely on a caller
    // asking canClean() or canBackUp() first.
    m.clean();
    m.backUp(BackupScope::everything);
    EXPECT_EQ(m.phase(), Phase::idle());

    // A copy of the handle, so the end of the job can still be seen once the model has let go of
    // its own.
    Task job = *m.jobTask();
    ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
    queue().drain();
    EXPECT_TRUE(cleaned.empty());
    EXPECT_TRUE(m.canClean());
}

TEST_F(CleanEject, EjectSucceedsAndTheCardLeavesTheList) {
    std::vector<std::string> ejected;
    // Emptying the attached cards makes the listing after the eject come back without the card, as
    // it would for a real one.
    services.eject = [&](const Card& c) {
        ejected.push_back(c.id());
        setAttached({});
    };
    auto& m = withCard(card("disk4", 7)); // nothing mounted: it can still be ejected
    // A failure still on screen is no working job, so it must not block the eject.
    m.setPhase(Phase::failed("Format failed", "x"));
    EXPECT_TRUE(m.canEject());
    m.eject();
    EXPECT_EQ(m.phase(), Phase::working("Ejecting CARD", {0.5, "Ejecting"}));
    EXPECT_FALSE(m.canEject());
    EXPECT_FALSE(m.canStop());
    settleListing();
    EXPECT_EQ(ejected, std::vector<std::string>{"disk4"});
    // A successful eject leaves no result text, unlike a clean; the card's absence from the list
    // is the sign.
    EXPECT_EQ(m.phase(), Phase::idle());
    EXPECT_TRUE(m.cards().empty());
    EXPECT_FALSE(m.canEject());
}

TEST_F(CleanEject, ARefusedEjectStaysOnScreen) {
    // Throws without touching the attached cards, so the closing listing still finds the card. The
    // error's text becomes the detail unchanged.
    services.eject = [](const Card&) { throw SystemError("Volume CARD on disk4 failed to eject"); };
    auto& m = withCard(mountedCard("disk4", 7));
    m.eject();
    settleListing();
    EXPECT_EQ(m.phase(), Phase::failed("Couldn't eject", "Volume CARD on disk4 failed to eject"));
    EXPECT_EQ(m.cards().size(), 1u);
}

TEST_F(CleanEject, EjectGuards) {
    // FAIL() returns only from this lambda; the test is marked as failed and runs on.
    services.eject = [](const Card&) { FAIL() << "nothing should be ejected"; };
    auto& m = withCard(mountedCard("disk4", 7));
    m.setSelectedCardID(std::nullopt);
    EXPECT_FALSE(m.canEject());
    m.eject();
    EXPECT_EQ(m.phase(), Phase::idle());

    // A card given explicitly needs no selection; a working job still refuses it.
    m.setPhase(Phase::working("Cleaning CARD", {0.3, "Removing macOS files"}));
    // Nothing is selected at this point, so the working phase alone must cause the refusal.
    m.eject(m.cards().front());
    EXPECT_EQ(m.phase(), Phase::working("Cleaning CARD", {0.3, "Removing macOS files"}));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
