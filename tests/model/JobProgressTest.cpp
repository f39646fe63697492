// Job progress: reports posted from any thread, applied on the main thread only
// while a job works and never backwards.
#include "ModelFixture.h"

#include "base/ByteCount.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Property = AppModel::Property;
using Phase = AppModel::Phase;

// Sets a working phase by hand, with no job behind it, and sends it progress in two ways:
// applyProgress() acts at once, while the report calls post to the main queue and take effect when
// it is drained. Either way the phase changes only while a job works, and the fraction never
// falls. A report that carries a title must also match the title on screen.
class JobProgress : public ModelTest {};

// The cases build on each other: one model and one log serve them all, so each starts from the
// progress the last one left, and notices is a running total. Equal fractions are let through so
// that a new message can appear without the bar moving.
TEST_F(JobProgress, AppliesOnlyForwardAndKeepsTheTitle) {
    auto& m = make(sampleCatalog(), false);
    m.setPhase(Phase::working("Formatting CARD", {0.6, "Formatting"}));
    ChangeLog log;
    log.attach(m);

    struct Case {
        double fraction;
        const char* message;
        double expectedFraction;
        const char* expectedMessage;
        int notices;
    };
    // Every ordered comparison with NaN is false, so a check that only drops lower fractions would
    // let it in, and later reports could no longer be compared with it.
    double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.5, "Older", 0.6, "Formatting", 0},           // lower: dropped
        {0.6, "Formatting", 0.6, "Formatting", 0},      // equal: stored silently
        {0.6, "Still formatting", 0.6, "Still formatting", 1},
        {nan, "Nowhere", 0.6, "Still formatting", 1},   // not a number: dropped
        {0.7, "Done soon", 0.7, "Done soon", 2},
    };
    for (const auto& c : cases) {
        m.applyProgress(c.fraction, c.message);
        EXPECT_EQ(m.phase().progress().fraction, c.expectedFraction) << c.message;
        EXPECT_EQ(m.phase().progress().message, c.expectedMessage) << c.message;
        EXPECT_EQ(m.phase().title(), "Formatting CARD");
        EXPECT_EQ(log.count(Property::phase), c.notices) << c.message;
    }
}

TEST_F(JobProgress, DroppedWhenNoJobWorks) {
    auto& m = make(sampleCatalog(), false);
    for (const Phase& phase : {Phase::idle(), Phase::succeeded("Card ready", "D", "disk4", false),
                               Phase::failed("Format failed", "E")}) {
        m.setPhase(phase);
        m.applyProgress(0.9, "Late");
        // Compares the whole phase, so a late report may not disturb a result's title or detail
        // either.
        EXPECT_EQ(m.phase(), phase);
    }
}

TEST_F(JobProgress, ReportsFromOtherThreadsArriveInOrderWithoutWaiting) {
    auto& m = make(sampleCatalog(), false);
    m.setPhase(Phase::working("Installing on CARD", {0, "Starting"}));
    std::thread reporter([&] {
        m.reportProgress(0.1, "One");
        m.reportProgress(0.2, "Two");
    });
    reporter.join(); // returns although the main thread hasn't run anything
    EXPECT_EQ(m.phase().progress().message, "Starting");
    // Both posted reports run here, on the test's thread, taking the fraction from 0 to 0.1 and
    // then 0.2.
    queue().drain();
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.2, "Two"}));
}

// Only reports are held to the forward rule: setPhase() may go from 0.3 back to 0.05, as a
// following job needs.
TEST_F(JobProgress, TitledReportsNeedTheSameTitle) {
    auto& m = make(sampleCatalog(), false);
    m.setPhase(Phase::working("Backing up CARD", {0.2, "Copying"}));
    m.applyProgress("Backing up CARD", 0.3, "Copying more");
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.3, "Copying more"}));

    // The backup before an erase has ended; its late report must not move the erase.
    m.setPhase(Phase::working("Formatting CARD", {0.05, "Erasing"}));
    // 0.9 lies ahead of 0.05, so the forward rule would accept it; the title alone stops it.
    m.applyProgress("Backing up CARD", 0.9, "Copying");
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.05, "Erasing"}));
    // The title is right this time, but 0.01 is below 0.05, so the forward rule still applies.
    m.applyProgress("Formatting CARD", 0.01, "Back");
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.05, "Erasing"}));

    m.reportProgress("Formatting CARD", 0.5, "Posted");
    queue().drain();
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.5, "Posted"}));
}

TEST_F(JobProgress, DownloadMessageTruncatesThePercentage) {
    // Taken from the formatter itself, so the test depends on the percentage and not on how sizes
    // are written.
    std::string size = formatByteCount(123'456'789, ByteCountStyle::decimal);
    EXPECT_EQ(AppModel::downloadProgressMessage(1.0, 123'456'789), "100% of " + size);
    // 99.9 is cut to 99; rounding would announce 100% before the download is complete.
    EXPECT_EQ(AppModel::downloadProgressMessage(0.999, 123'456'789), "99% of " + size);
    EXPECT_EQ(AppModel::downloadProgressMessage(0.0, 123'456'789), "0% of " + size);

    auto& m = make(sampleCatalog(), false);
    m.setPhase(Phase::working("Downloading Alpha OS v1.0", {0, size}));
    auto release = asset("v1.0", "alpha-1.0.zip");
    // The message takes its total from the asset, so the size must be set before the report.
    release.size = 123'456'789;
    m.reportDownloadProgress(release, 0.425);
    queue().drain();
    // 42.5 is cut to 42 in the text only; the fraction stays at 0.425.
    EXPECT_EQ(m.phase().progress(), (FormatProgress{0.425, "42% of " + size}));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
