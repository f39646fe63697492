/*
 * Maps string settings onto QSettings, converting keys and values between std::string and QString.
 */
#include "app/QtSettingsStore.h"

namespace flintel {

QtSettingsStore::QtSettingsStore() : settings_(std::make_unique<QSettings>(QStringLiteral("Quarvo"), QStringLiteral("Flintel"))) {}

QtSettingsStore::QtSettingsStore(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

// An INI file returns a bare number as text, which counts here, while an unquoted list such as a,b
// comes back as a QStringList and reads as missing.
std::optional<std::string> QtSettingsStore::string(const std::string& key) const {
    QVariant value = settings_->value(QString::fromStdString(key));
    // Only text counts; a key holding anything else reads as missing.
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

// QSettings may hold the change in memory for a while; sync() forces it out.
void QtSettingsStore::setString(const std::string& key, const std::string& value) {
    settings_->setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void QtSettingsStore::remove(const std::string& key) { settings_->remove(QString::fromStdString(key)); }

void QtSettingsStore::sync() { settings_->sync(); }

} // namespace flintel
