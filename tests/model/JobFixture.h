#pragma once
// The model's job tests: a card bay of fakes (the cards a listing returns and the
// cards a re-read finds), a model with one card selected, and waits for the end
// of a job and of the listing that follows it.
#include "ModelFixture.h"

#include "base/Error.h"

#include <mutex>

namespace flintel::test {

/// A card whose volumes are mounted under /Volumes, one partition per name.
inline Card mountedCard(std::string id, std::optional<uint64_t> registryID, std::vector<std::string> volumes = {"CARD"}) {
    Card c = card(id, registryID, volumes.front());
    c.partitions.clear();
    int index = 1;
    for (const auto& name : volumes) {
        Partition p;
        p.identifier = id + "s" + std::to_string(index++);
        p.volumeName = name;
        p.format = "FAT32";
        p.mountPoint = "/Volumes/" + name;
        c.partitions.push_back(p);
    }
    return c;
}

inline FirmwareSource filesSource(std::string path = "/tmp/fw.zip") {
    FirmwareSource s;
    s.url = std::move(path);
    s.kind = FirmwareSource::Kind::files(3);
    s.fileSize = 100;
    return s;
}

inline FirmwareSource imageSource(std::string path = "/tmp/fw.img") {
    FirmwareSource s;
    s.url = std::move(path);
    s.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    s.fileSize = 100;
    return s;
}

class JobTest : public ModelTest {
protected:
    JobTest() {
        services.listCards = [this](DiskImages) {
            listCalls++;
            std::lock_guard lock(cardsMutex);
            return listed;
        };
        services.readCard = [this](const std::string& id) {
            std::lock_guard lock(cardsMutex);
            for (const auto& c : attached) {
                if (c.id() == id) return c;
            }
            throw SystemError("No such disk: " + id);
        };
        // Where mountedCard() mounts its volumes.
        services.isCardVolume = [](const std::string& path) { return path.rfind("/Volumes/", 0) == 0; };
        // Backups go to /backups, on no card.
        services.isOnCard = [](const std::filesystem::path& file, const Card&) {
            return file.string().rfind("/Volumes/", 0) == 0;
        };
    }
    ~JobTest() override {
        // A job a failed test left waiting gets its answers before the model goes.
        if (model) queue().runUntil([&] { return !model->jobTask(); }, 2s);
    }

    /// The model with `c` listed, attached and selected; the generic device formats.
    AppModel& withCard(const Card& c, const Catalog& catalog = sampleCatalog()) {
        setAttached({c});
        auto& m = make(catalog, false);
        m.setCards({c});
        m.setSelectedCardID(c.id());
        return m;
    }

    /// What the next listing returns and what a re-read finds.
    void setAttached(std::vector<Card> cards) {
        std::lock_guard lock(cardsMutex);
        listed = cards;
        attached = std::move(cards);
    }

    /// Confirms the pending job and runs the main queue until its task has ended,
    /// the card list included.
    void runConfirmed(BackUpFirst backUpFirst = BackUpFirst::no) {
        ASSERT_TRUE(model->pendingJob()) << "no pending job";
        model->confirm(backUpFirst);
        ASSERT_TRUE(model->jobTask());
        Task job = *model->jobTask();
        ASSERT_TRUE(queue().runUntil([&] { return job.finished(); }));
        queue().drain();
    }

    /// Runs the main queue until the first listing has been applied: the end of a
    /// job that keeps no task handle (withCard() lists nothing itself).
    void settleListing() {
        ASSERT_TRUE(queue().runUntil([&] { return model->hasLoaded(); }));
        queue().drain();
    }

    std::mutex cardsMutex;
    std::vector<Card> listed;
    std::vector<Card> attached;
};

} // namespace flintel::test
