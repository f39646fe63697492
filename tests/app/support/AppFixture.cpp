/*
 * Sets up the surroundings for window tests: sample cards and releases, services that answer from
 * memory, a main queue that counts its blocks, and a window over a model. The fixture's
 * constructor fills the services, make() hands them to a model and shows a view on it, and list()
 * then swaps the card list and waits for the model to reread it, so make() has to come first. The
 * mutex guards the card list and the logs of inspected files and jobs, which service callbacks
 * share with the test. settle() ends each test by opening the job gate and running events until no
 * task or queued block is left.
 */
#include "support/AppFixture.h"

#include "app/BrandViews.h"
#include "app/Controls.h"
#include "base/Task.h"

#include <QFormLayout>
#include <QHBoxLayout>

namespace flintel::test {

// Drops single ampersands and turns a doubled one into a literal, so "&Save && Quit" becomes "Save
// & Quit". A lone ampersand at the end is dropped too.
QString withoutMnemonic(const QString& title) {
    QString plain;
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] != QLatin1Char('&')) {
            plain += title[i];
        } else if (i + 1 < title.size() && title[i + 1] == QLatin1Char('&')) {
            // Stepping i past the second ampersand keeps it from being read as a new marker:
            // "&&&A" gives "&A".
            plain += title[++i];
        }
    }
    return plain;
}

QPalette darkPalette() {
    QPalette dark(QColor(53, 53, 53), QColor(40, 40, 40));
    const QColor text(235, 235, 235);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText}) {
        dark.setColor(role, text);
    }
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 45));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(90, 160, 255));
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    // The disabled colours must follow the loop above, because setColor without a group writes
    // every group and would overwrite them.
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return dark;
}

// Scales from font_, not from the application's current font, so calls don't compound: 1.5 and
// then 2.0 ends at twice font_'s size.
void DesktopLook::scaleText(double scale) const {
    QFont font = font_;
    // Qt reports a point size of -1 for a font sized in pixels. Pixel sizes are whole numbers,
    // hence the rounding: 13 at 1.5 is 19.5 and becomes 20.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * scale);
    } else {
        font.setPixelSize(int(std::lround(font.pixelSize() * scale)));
    }
    QApplication::setFont(font);
}

QImage brandSheet() {
    QWidget sheet;
    auto* row = new QHBoxLayout(&sheet);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // Adding a widget to the layout makes the sheet its parent, so both are deleted with the sheet
    // when the function returns.
    row->addWidget(new PixelCard(8), 0, Qt::AlignTop);
    row->addWidget(new QuarvoLogo(8), 0, Qt::AlignTop);
    sheet.adjustSize();
    return sheet.grab().toImage();
}

Card sdCard(std::string id, uint64_t registryID, bool mounted) {
    Card c;
    c.disk.identifier = id;
    c.disk.isWholeDisk = true;
    c.disk.isWritable = true;
    c.disk.isRemovableMedia = true;
    c.disk.isEjectable = true;
    c.disk.isInternal = false;
    c.disk.busProtocol = "Secure Digital";
    c.disk.content = "FDisk_partition_scheme";
    c.disk.mediaName = "SD Card Reader";
    c.disk.size = 31914983424;
    c.disk.parentWholeDisk = id;
    Partition p;
    p.identifier = id + "s1";
    p.volumeName = "SDCARD";
    p.format = "FAT32";
    // The partition is 4 MiB smaller than the disk: 31914983424 - 4194304 = 31910789120 bytes.
    p.size = c.disk.size - 4 * 1024 * 1024;
    if (mounted) p.mountPoint = "/tmp/flintel-test-volumes/SDCARD";
    c.partitions = {p};
    c.registryID = registryID;
    return c;
}

ReleaseAsset releaseAsset(std::string tag, std::optional<ReleaseDate> published) {
    ReleaseAsset a;
    a.tag = tag;
    a.name = "alpha-" + tag + ".zip";
    a.url = "https://example.invalid/" + a.name;
    a.size = 12'500'000;
    a.digest = "sha256:" + std::string(64, 'a');
    a.published = published;
    return a;
}

// The callbacks that capture this use the fixture's members, so no job may outlive the fixture;
// the destructor settles for that reason.
AppTest::AppTest() {
    services.listCards = [this](DiskImages) {
        std::lock_guard lock(mutex);
        return listed;
    };
    services.readCard = [this](const std::string& id) {
        std::lock_guard lock(mutex);
        for (const Card& card : listed) {
            if (card.id() == id) return card;
        }
        throw SystemError("No such disk: " + id);
    };
    services.fetchCatalog = [](int64_t, std::stop_token) { return std::optional<Catalog>(); };
    services.latestRelease = [](const std::string& repo, const std::string&, std::stop_token) -> ReleaseAsset {
        throw DownloadError::noRelease(repo);
    };
    services.fetchReleases = [](const std::string& repo, const std::string&, std::stop_token) -> std::string {
        throw DownloadError::noRelease(repo);
    };
    // Judges a file by its extension alone and doesn't open it, so the path need not exist. The
    // match is case-sensitive, and a refused file is still logged because the log entry comes
    // first.
    services.inspect = [this](const std::filesystem::path& file) {
        {
            std::lock_guard lock(mutex);
            inspected.push_back(file);
        }
        FirmwareSource source;
        source.url = file;
        source.fileSize = 2'000'000;
        if (file.extension() == ".img") {
            source.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
            source.expandedSize = 2'000'000;
        } else if (file.extension() == ".zip") {
            source.kind = FirmwareSource::Kind::files(3);
            source.expandedSize = 5'000'000;
        } else {
            throw FirmwareError::unsupported(file.filename().string());
        }
        return source;
    };
    services.formatSteps = [this](const Card& card, const DevicePreset&, const std::string& name, DiskImages,
                                  const ProgressCallback& progress, std::stop_token) {
        {
            // The lock ends with this block, before the gate, so a job held there doesn't keep the
            // test from reading the log. The log entry and the progress report are both out by
            // then.
            std::lock_guard lock(mutex);
            jobsRun.push_back("format " + card.id() + " " + name);
        }
        progress({0.6, "Formatting"});
        jobGate.pass();
        return name + ", FAT32. Copy your files, then eject.";
    };
    services.flashImage = [this](const Card& card, const FirmwareSource& source, ReadBack, DiskImages,
                                 const ProgressCallback& progress, std::stop_token stop) {
        {
            std::lock_guard lock(mutex);
            jobsRun.push_back("flash " + card.id() + " " + source.url.filename().string());
        }
        progress({0.3, "Writing"});
        jobGate.pass();
        // Checked after the gate, so a stop requested while the job was held is seen before a
        // success result is returned.
        checkCancellation(stop);
        return FlashResult{"Written and verified, 2 MB. Card ejected.", {}, false};
    };
    services.now = [] { return AppServices::Clock::now(); };
    services.sleepUntil = AppServices::standard().sleepUntil;
    services.cleanCard = [](const Card&, const std::string&) { return CleaningResult{}; };
    services.eject = [](const Card&) {};
}

AppMainQueue::AppMainQueue() { setMainQueue(this); }

AppMainQueue::~AppMainQueue() { setMainQueue(nullptr); }

void AppMainQueue::post(std::function<void()> block) {
    // Counted before it is queued, so a task that posts and then ends never
    // leaves a moment where neither the task nor its block is counted.
    pending_.fetch_add(1);
    qt_.post([this, block = std::move(block)] {
        // The destructor lowers the count after the block has finished, even by an exception. A
        // block that posts another takes the count from 1 to 2 and then back to 1, so it doesn't
        // touch zero in between.
        struct Ran {
            std::atomic<int>& pending;
            ~Ran() { pending.fetch_sub(1); }
        } ran{pending_};
        block();
    });
}

// The first settle keeps work from running while the view is destroyed; the second drains whatever
// its destruction set off, while the members that callbacks use still exist.
AppTest::~AppTest() {
    settle();
    view.reset();
    settle();
}

void AppTest::TearDown() { EXPECT_TRUE(settle()) << "a task the test started still runs"; }

bool AppTest::settle() {
    auto* queue = dynamic_cast<AppMainQueue*>(&mainQueue());
    if (!queue) {
        ADD_FAILURE() << "the window tests' main queue is not installed";
        return false;
    }
    // Opened before waiting, since a job still held at the gate would keep its task counted until
    // the deadline.
    jobGate.open();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Tasks first: one that posts and ends has its block counted before it stops
        // counting itself.
        if (Task::runningCount() == 0 && queue->pending() == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QTest::qSleep(1);
    }
}

void AppTest::make(const Catalog& catalog) {
    model = AppModel::create(catalog, store, services);
    view = std::make_unique<ContentView>(model, nullptr);
    view->setFileImporter([](QWidget*, auto done) { done(std::nullopt); });
    view->show();
}

void AppTest::list(std::vector<Card> cards) {
    {
        // Released before refresh, because listCards takes the same mutex.
        std::lock_guard lock(mutex);
        listed = std::move(cards);
    }
    bool done = false;
    model->refresh([&done] { done = true; });
    // A failed ASSERT leaves only this function; the calling test carries on unless it checks for
    // the failure itself.
    ASSERT_TRUE(waitFor([&] { return done; }));
}

bool AppTest::waitFor(const std::function<bool()>& predicate) { return QTest::qWaitFor(predicate, 5000); }

void AppTest::pick(QComboBox* picker, const QString& text) {
    int index = picker->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    picker->setCurrentIndex(index);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is emitted by
    // hand to reach slots tied to it.
    emit picker->activated(index);
}

QStringList AppTest::rows(const QComboBox* picker) {
    QStringList texts;
    for (int i = 0; i < picker->count(); ++i) {
        // QComboBox marks its separators with this text in the accessible description role, which
        // tells them apart from items with empty text.
        bool separator = picker->itemData(i, Qt::AccessibleDescriptionRole).toString() == QStringLiteral("separator");
        texts << (separator ? QStringLiteral("—") : picker->itemText(i));
    }
    return texts;
}

// Tells whether the widget would show if the view did, whatever the state of the window itself. An
// unknown name also gives false, so a misspelt one looks like a hidden widget.
bool AppTest::shown(const QString& name) const {
    QWidget* widget = view->findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(view.get());
}

// Climbs from the field until an ancestor sits directly in a form layout, then reads that row's
// label. A hidden row, a row without a text label and a field outside any form all give an empty
// string.
QString AppTest::rowLabel(QWidget* field) const {
    // The field may sit inside a row's own container.
    for (QWidget* w = field; w; w = w->parentWidget()) {
        auto* form = w->parentWidget() ? qobject_cast<QFormLayout*>(w->parentWidget()->layout()) : nullptr;
        if (!form) continue;
        // Starts at -1 so that a widget the form doesn't hold is recognised and the climb goes on.
        int row = -1;
        QFormLayout::ItemRole role;
        form->getWidgetPosition(w, &row, &role);
        if (row < 0) continue;
        if (!w->isVisibleTo(view.get())) return {};
        auto* label = form->itemAt(row, QFormLayout::LabelRole);
        auto* text = label ? qobject_cast<QLabel*>(label->widget()) : nullptr;
        return text ? text->text() : QString();
    }
    return {};
}

} // namespace flintel::test
