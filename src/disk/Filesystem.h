#pragma once
// The formats a card can be erased into. The disk steps take it and the catalog's
// device records name it, so it lives here, below the catalog.
namespace flintel {

/// The card format. Raw catalog values "FAT32" and "ExFAT".
enum class Filesystem { fat32, exfat };

} // namespace flintel
