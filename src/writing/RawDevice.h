#pragma once
// Opening a card's raw device for reading and writing, and measuring it. An
// ordinary user may not open a raw device, so when the system refuses, the
// privileged open tool asks for an administrator's password and hands the opened
// descriptor back over a socket. Every failure is a FlashError; every path that
// fails closes what it opened.
#include "base/Fd.h"
#include "platform/Authorization.h"

#include <cstdint>
#include <optional>
#include <string>

namespace flintel {

/// The right that lets the privileged open tool open `path` for reading and writing.
std::string writeRightName(const std::string& path);

/// The text the password prompt shows.
inline constexpr const char* kWriteRightPrompt = "Flintel needs your password to write to the SD card.";

/// Opens `path` read-write: directly when allowed, through openWithAuthopen() when the
/// system refuses with EACCES or EPERM. Throws FlashError::io ("open <path>: <reason>")
/// for any other refusal, and what openWithAuthopen() throws.
Fd openDevice(const std::string& path);

/// Opens `path` read-write through the privileged open tool, asking for the write right
/// first when this user may not read and write the path. Throws FlashError::io when the
/// socket pair can't be made or the tool can't be started, FlashError::accessDenied when
/// the password prompt or the tool failed.
Fd openWithAuthopen(const std::string& path);

/// Asks the user (password prompt) for the right to open `path` for reading and writing.
/// The authorization returned holds the right and is freed when it goes away. Throws
/// FlashError::accessDenied.
platform::Authorization requestWriteRight(const std::string& path);

/// Receives the one descriptor passed over the socket `socket` (one message, SCM_RIGHTS).
/// An invalid Fd when nothing, or anything else, arrived.
Fd receiveDescriptor(int socket);

/// The two answers a device gives about its size. On this build a block device answers
/// from the kernel; a plain file standing in for one answers with 512-byte blocks and only
/// counts them when its length is a whole number of blocks. Absent when not answered.
std::optional<uint32_t> deviceBlockSize(int fd);
std::optional<uint64_t> deviceBlockCount(int fd);

/// Block count × block size of the open device `fd`; absent when either question goes
/// unanswered (or the product doesn't fit).
std::optional<int64_t> deviceCapacity(int fd);

} // namespace flintel
