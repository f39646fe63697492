// The window's test programs: Qt's offscreen platform, the main queue on Qt's
// event loop, and no browser opened by any link.
#include "app/Links.h"
#include "app/Style.h"
#include "support/AppFixture.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <unicode/locid.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Dates and numbers read the same whatever the machine's language.
    UErrorCode localeStatus = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), localeStatus);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    flintel::Style::applyAppearance(app);
    flintel::test::AppMainQueue queue;
    flintel::Links::setOpener([](const QUrl&) {});
    int status = RUN_ALL_TESTS();
    // Workers of the fakes may still post; the process ends without unwinding them.
    std::fflush(nullptr);
    std::_Exit(status);
}
