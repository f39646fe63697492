#pragma once
// The model's settings store backed by QSettings, the platform's store of user
// preferences (under the organisation "Quarvo" and the application "Flintel").
#include "model/SettingsStore.h"

#include <QSettings>

#include <memory>

namespace flintel {

class QtSettingsStore : public SettingsStore {
public:
    /// The user's own preferences of the application.
    QtSettingsStore();
    /// A store kept in the INI file at `path` (tests use a temporary file).
    explicit QtSettingsStore(const QString& path);

    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
    /// Writes pending changes to permanent storage.
    void sync();

private:
    std::unique_ptr<QSettings> settings_;
};

} // namespace flintel
