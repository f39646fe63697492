// The window's test programs: Qt's offscreen platform, the main queue on Qt's
// event loop, and no browser opened by any link.
#include "app/Links.h"
#include "app/Style.h"
#include "support/AppFixture.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <unicode/locid.h>

#if defined(__SANITIZE_ADDRESS__)
#define FLINTEL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define FLINTEL_LEAK_CHECK 1
#endif
#endif
#ifdef FLINTEL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace FLINTEL_TEST_FILE {

// The program ends with _Exit below, which skips the leak sanitizer's own check
// at exit; in a sanitized build the check runs here instead, and a leak fails
// the program as it would any other.
int checkedForLeaks(int status) {
#ifdef FLINTEL_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0 && status == 0) return EXIT_FAILURE;
#endif
    return status;
}

} // namespace FLINTEL_TEST_FILE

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
    std::_Exit(FLINTEL_TEST_FILE::checkedForLeaks(status));
}
