#pragma once
// The card steps taken between the user's confirmation and the first write: the
// error type of every card step, the proof that the card is still the one the user
// confirmed, unmounting its volumes, and ejecting it. Each step is a blocking call;
// run it off the main thread. None of them writes to the card.
#include "base/Error.h"
#include "disk/Card.h"
#include "disk/VolumeName.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace flintel {

/// The failure of a card step, with its fixed user message.
class FormatError : public Error {
public:
    enum class Kind {
        invalidName,
        deviceChanged,
        notAllowed,
        readOnly,
        mountNotBlocked,
        busy,
        changedAfterErase,
        changedBeforeEject,
        changedWhileCleaning,
    };

    /// The name can't be used; the message is the problem's own text.
    static FormatError invalidName(VolumeName::Problem problem);
    /// "<id> changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again."
    static FormatError deviceChanged(std::string identifier);
    /// "<id> isn't a removable card, so Flintel won't erase it. Nothing was erased."
    static FormatError notAllowed(std::string identifier);
    /// "This card is read-only. If it has a lock switch, slide it to unlocked."
    static FormatError readOnly();
    /// "macOS couldn't be kept from mounting the card. Nothing was erased."
    static FormatError mountNotBlocked();
    /// "Another app is using this card. Close its files and try again. Nothing was erased."
    static FormatError busy();
    /// Another medium in the reader once the erase ran, when "Nothing was erased." would be
    /// untrue: "<id> changed after it was erased (card swapped?). Check the card and try again."
    static FormatError changedAfterErase(std::string identifier);
    /// Another medium in the reader when it was to be ejected; it is left alone:
    /// "<id> changed (card swapped?), so it wasn't ejected."
    static FormatError changedBeforeEject(std::string identifier);
    /// Another medium in the reader once the cleaning had begun removing files, when
    /// "nothing was cleaned" would be untrue: "<id> changed (card swapped?) while it was
    /// being cleaned, so it may be only partly cleaned."
    static FormatError changedWhileCleaning(std::string identifier);

    Kind kind() const { return kind_; }
    /// Whether `failure` holds a FormatError of `kind`. Any thread.
    static bool holds(const std::exception_ptr& failure, Kind kind);
    /// The disk identifier of deviceChanged, notAllowed and the other changed cards; "" otherwise.
    const std::string& identifier() const { return identifier_; }
    /// The problem of invalidName; absent otherwise.
    std::optional<VolumeName::Problem> problem() const { return problem_; }

    std::string message() const override;

    friend bool operator==(const FormatError& a, const FormatError& b) {
        return a.kind_ == b.kind_ && a.identifier_ == b.identifier_ && a.problem_ == b.problem_;
    }

private:
    FormatError(Kind kind, std::string identifier, std::optional<VolumeName::Problem> problem)
        : kind_(kind), identifier_(std::move(identifier)), problem_(problem) {}

    Kind kind_;
    std::string identifier_;
    std::optional<VolumeName::Problem> problem_;
};

/// Proves that `card` (as the user confirmed it) is still attached, unchanged and
/// writable: same registry ID, same size, media name and bus protocol, still eligible
/// (`diskImages` as the listing had it), writable. Throws FormatError
/// deviceChanged, notAllowed or readOnly; tool errors of the two queries unchanged.
void checkCardUnchanged(const Card& card, DiskImages diskImages);

/// Proves that the medium now under `card`'s identifier is the one listed: it has the
/// recorded registry ID. Throws FormatError::deviceChanged otherwise (no recorded ID, an
/// unreadable or a different one). Cheaper than checkCardUnchanged: for the moments a
/// card may have been swapped between two steps.
void checkSameMedium(const Card& card);

/// True when `file` lies on one of `card`'s volumes (those mounted when it was listed and
/// those mounted now): whatever an erase of the card would take with it. Decided by the
/// volume the folder holding `file` is on, not by path text, so links, a second mount of
/// the card's file system or another spelling of its path don't hide it. A file or folder
/// not made yet counts by the nearest folder above it that is there. Never throws.
bool isOnCard(const std::filesystem::path& file, const Card& card);

/// Unmounts every volume of `card`: politely first; if that fails, re-proves the
/// registry ID (else FormatError::deviceChanged) and forces it. A failed forced
/// unmount throws FormatError::busy.
void unmountDisk(const Card& card);

/// Ejects `card` once checkSameMedium() proved it is still the one in the reader; another
/// medium is left alone with FormatError::changedBeforeEject. A non-zero exit throws
/// CommandError carrying the tool's own message; a tool that can't be started throws
/// what the process runner threw.
void eject(const Card& card);

} // namespace flintel
