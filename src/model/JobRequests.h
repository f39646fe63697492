#pragma once
// What the user asks of a job, named so a call reads as the request:
// `model.confirm(BackUpFirst::yes)`, `model.backUp(BackupScope::saves)`.

namespace flintel {

/// What the primary button does. `AppModel::Action` names it inside the model.
enum class JobAction { format, installFiles, flash };

/// Whether an erasing job backs the whole card up before it erases.
enum class BackUpFirst { no, yes };

/// What a menu backup copies: the save folders of the card's firmware, or every file.
enum class BackupScope { saves, everything };

/// The answer of the confirmation alert: drop the job, erase, or back up and then erase.
enum class ConfirmationAnswer { cancel, erase, backUpThenErase };

} // namespace flintel
