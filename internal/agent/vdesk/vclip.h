// The clipboard underneath the native clipboard functions: one process-wide store of formats by
// number, with the desktop clipboard's rules. One opener at a time (a thread, on behalf of an owner
// window or of none); only the opener reads, and only an opener that emptied the clipboard writes.
// Every change moves the sequence number on, and tests can wait for it to move.
//
// This build keeps it in memory (vclip_posix.cpp). Tests and the test host act as another program
// on the PC through the same calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/agent/vdesk/vdesk_window.h"

namespace vdesk {

inline constexpr uint32_t kCfDIB = 8;
inline constexpr uint32_t kCfUnicodeText = 13;
inline constexpr uint32_t kCfDIBV5 = 17;
inline constexpr uint32_t kFirstRegisteredFormat = 0xC000;

// Changes whenever the clipboard's content changes; never 0.
uint32_t GetClipboardSequenceNumber();
// The number of a named format: the same for the same name (without regard to case), new ones from
// 0xC000 on; 0 for an empty name.
uint32_t RegisterClipboardFormat(std::u16string_view name);
// Whether the clipboard holds data of the format; asking needs no opening.
bool IsClipboardFormatAvailable(uint32_t format);

// Opens the clipboard for the calling thread; false while another thread has it open.
bool OpenClipboard(Window owner);
// Closes it; false when the calling thread does not have it open.
bool CloseClipboard();
// Clears the clipboard and makes the opener's window its owner; false unless the calling thread
// has it open.
bool EmptyClipboard();
// Puts one format's data on it; false unless the calling thread opened and emptied it.
bool SetClipboardData(uint32_t format, std::vector<uint8_t> data);
// A format's data as the clipboard holds it (its size is the block's size); null when the calling
// thread does not have it open or the format is absent.
std::shared_ptr<const std::vector<uint8_t>> GetClipboardData(uint32_t format);

// --- Driven by tests ---

// Waits up to ms for the sequence number to differ from seq; gives the number then.
uint32_t WaitClipboardChange(uint32_t seq, int ms);
// The window that emptied the clipboard last (0: none).
Window ClipboardOwner();
// The formats on the clipboard, in the order they were set.
std::vector<uint32_t> ClipboardFormats();
// Puts formats on the clipboard as another program does (open, empty, set each, close); false
// while it is open elsewhere.
bool PutClipboard(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& formats);
// Keeps the clipboard open for ms on a thread of its own, as a slow program does; false when it
// could not be opened. Gives after it is open.
bool HoldClipboard(int ms);
// Ends every hold at once and waits until the clipboard is closed.
void ReleaseHolds();

}  // namespace vdesk
