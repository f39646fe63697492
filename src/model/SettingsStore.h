#pragma once
// Where the model keeps the user's last selection between launches. The app
// backs it with the platform's settings store; tests and the fallback use a map.
#include <map>
#include <optional>
#include <string>

namespace flintel {

/// A key-value store of texts that outlives the application run.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    /// The text under `key`; absent when the key is missing or holds no text.
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    /// Stores `value` under `key`, replacing what was there.
    virtual void setString(const std::string& key, const std::string& value) = 0;
    /// Removes `key`; nothing happens when it is missing.
    virtual void remove(const std::string& key) = 0;
};

/// A store kept in memory only.
class MemorySettingsStore : public SettingsStore {
public:
    std::optional<std::string> string(const std::string& key) const override {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
    void remove(const std::string& key) override { values_.erase(key); }

    /// Every stored key and its text.
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

} // namespace flintel
