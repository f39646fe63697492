#pragma once
// What the card receives besides a format: a catalog firmware, a file of the
// user's own, or nothing. `AppModel::FirmwareChoice` names it inside the model.
#include <functional>
#include <string>
#include <utility>

namespace flintel {

class FirmwareChoice {
public:
    enum class Case { latest, none, custom };

    /// Format only.
    FirmwareChoice() = default;
    /// The catalog firmware `id`: its newest release, or for a firmware with a
    /// download page the file the user chose for it.
    static FirmwareChoice latest(std::string id) { return FirmwareChoice(Case::latest, std::move(id)); }
    static FirmwareChoice none() { return {}; }
    /// A file the user chose or dropped.
    static FirmwareChoice custom() { return FirmwareChoice(Case::custom, {}); }

    Case kind() const { return case_; }
    bool isLatest() const { return case_ == Case::latest; }
    bool isNone() const { return case_ == Case::none; }
    bool isCustom() const { return case_ == Case::custom; }
    /// The firmware id of a latest choice; empty otherwise.
    const std::string& firmwareID() const { return id_; }

    bool operator==(const FirmwareChoice&) const = default;

private:
    FirmwareChoice(Case c, std::string id) : case_(c), id_(std::move(id)) {}
    Case case_ = Case::none;
    std::string id_;
};

} // namespace flintel

template <>
struct std::hash<flintel::FirmwareChoice> {
    size_t operator()(const flintel::FirmwareChoice& choice) const noexcept {
        return std::hash<std::string>()(choice.firmwareID()) ^ (static_cast<size_t>(choice.kind()) << 1);
    }
};
