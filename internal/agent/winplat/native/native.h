// The native platform functions of the desktop module: plain integers, pointers and status codes.
// 0 is success and negative codes are failures; where a third answer is needed it is positive.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// --- Monitors ---

// Per-monitor DPI awareness for the process; gives the system call's result.
int zv_init_dpi(void);
// Rebuilds the process's monitor table (at most 16 entries); gives the count.
int zv_monitor_refresh(void);
// 1 and the entry's left, top, width, height and primary flag for 0 <= index < count; 0 otherwise
// (outputs untouched).
int zv_monitor_info(int index, int* x, int* y, int* w, int* h, int* primary);

struct zv_rect {
  int32_t left, top, right, bottom;
};
// The union of all table entries with left and top rounded down to even; all zero without entries.
void monitor_union(zv_rect* out);

// --- Desktops ---

// The desktop that receives input, opened with all access rights and not inheritable: the handle
// (never 0) and 0, or a negative code with the calling thread's zv_desk_error.
int zv_desk_open_input(uintptr_t* desk);
void zv_desk_close(uintptr_t desk);
// The desktop's name in UTF-16 with a terminating zero into buf (room for units); needed is the room
// the name takes, in units. Negative (zv_desk_error 122) when it does not fit.
int zv_desk_name(uintptr_t desk, char16_t* buf, size_t units, size_t* needed);
// Attaches the calling thread to the desktop.
int zv_desk_attach(uintptr_t desk);
// The system error code of the calling thread's last failed desktop call.
uint32_t zv_desk_error(void);
// The secure-attention sequence as the desktop takes it: the logon desktop receives input. (The system
// itself does this where the sequence is real.)
void zv_desk_secure_attention(void);

// --- Capture ---

struct zv_capture;
// Index 0..15, or 16 for all monitors as one picture. Gives the object and code 0, or none and a
// negative code.
zv_capture* zv_capture_open(int index, int* code);
// 1 a new picture is in the buffer; 0 nothing new; negative on error.
int zv_capture_next(zv_capture* c, int timeout_ms);
uint8_t* zv_capture_buffer(zv_capture* c);
void zv_capture_size(zv_capture* c, int* w, int* h);
// 1 duplication, 2 screen copies (also when any part of an all-monitors capture copies).
int zv_capture_method(zv_capture* c);
void zv_capture_close(zv_capture* c);

// Converts w x h (both even) BGRA pixels, rows pitch bytes apart, into one I420 buffer.
void bgra_to_i420(const uint8_t* src, int pitch, int w, int h, uint8_t* dst);

// --- VP8 encoder ---

struct zv_enc;
zv_enc* zv_enc_open(int w, int h, int fps, int kbps, int threads, int speed, int static_threshold, int* code);
// 0 with the data, its length (0: nothing produced) and the key flag; negative on failure. The
// data stays owned by the encoder until its next call.
int zv_enc_encode(zv_enc* e, const uint8_t* i420, int force_key, const uint8_t** data, int* len, int* key);
int zv_enc_set_rate(zv_enc* e, int fps, int kbps);
void zv_enc_close(zv_enc* e);

// --- Input ---

void zv_input_set_monitor(int index);
void zv_mouse_move(int x, int y);
void zv_mouse_button(int button, int down);
void zv_mouse_wheel(int dx, int dy);
void zv_key(int scan, int extended, int down);
void zv_unicode(const uint16_t* units, int count);
// The injection counters since the process started (SendInput calls, those accepted only in part and
// the last error of such a call) and the size of the input mapping rectangle.
void zv_input_stats(uint64_t* calls, uint64_t* partial, uint32_t* last_err, int* map_w, int* map_h);
// 0 done; -1 no hook thread; -2 the hooks could not be installed.
int zv_block_input(int on);
// 1 when the local user ended blocking with Esc within ms, else 0.
int zv_block_wait(int ms);

// --- Pointer overlay and privacy screen ---

// The operator's pointer ring at (x, y) of 0..65535 over the overlay rectangle: 0; -1 when the overlay
// window does not exist.
int zv_ov_point(int x, int y, int colour);
// A stroke through count points (x, y pairs of 0..65535): 0; -1 for a count outside 1..32 or when the
// overlay window does not exist.
int zv_ov_line(const int32_t* pts, int count, int colour);
// Removes every stroke and the ring; nothing when the overlay was never started.
void zv_ov_clear(void);
// 1 when windows can be excluded from capture on this system, else 0.
int zv_priv_supported(void);
// 0 done; -5 showing on a system that cannot exclude the window; -1 no privacy window; -2 no answer
// in time; -3 the exclusion could not be set; -4 it did not take effect.
int zv_priv_show(int on);
// Hides the privacy screen without answering, when it exists.
void privacy_hide(void);

// --- Session bar and chat window ---
// Texts are NUL-terminated UTF-16 and are copied; every function but zv_ui_start does nothing
// useful before the UI thread has started.

// Starts the UI thread with its windows (bar_only nonzero: the session window is only ever the bar).
// 0 started, also when it was before; -1 no thread; -2 no session window within 10000 ms.
int zv_ui_start(int bar_only);
// Shows the bar with the viewer's name and a clock from 0.
void zv_ui_session(const char16_t* name);
// A note in the bar for 15000 ms.
void zv_ui_note(const char16_t* text);
// The session has ended: the bar hides.
void zv_ui_ended(const char16_t* text);
// The clipboard-shared mark; takes effect at the bar's next layout.
void zv_ui_clip_shared(int on);
// Chat on with the chat window's title; the window is emptied and typed lines are dropped.
void zv_ui_chat_start(const char16_t* title);
// One operator's message (at most 1400 units of it) for the chat window.
void zv_ui_chat_add(const char16_t* text);
// Chat off: the chat window hides and is emptied; typed lines are dropped.
void zv_ui_chat_stop(void);
// 1 when the oldest typed line was moved into buf (at most size - 1 units and a zero), 0 when none waits.
int zv_ui_chat_take(char16_t* buf, int size);
// 2 window closed, 1 end requested, 3 chat line typed, 4 elevation asked, 0 none within ms.
int zv_ui_wait_event(int ms);

}  // extern "C"

// --- Clipboard ---

extern "C" {

// The clipboard's sequence number.
uint32_t zv_clip_seq(void);
// The number of the registered format "PNG".
uint32_t zv_clip_png_format(void);
// One format's data, on the calling thread: 0 with a native-heap copy in *data (free it with free)
// and its length; 1 the format is absent or its data empty; -1 the clipboard could not be opened or
// memory failed; -2 the data is larger than limit.
int zv_clip_get(uint32_t format, uint8_t** data, size_t* len, size_t limit);
// Writes one or two formats (format2 0 for none) through the clipboard window: 0 written; -1 no
// memory, the request could not be posted or the clipboard could not be opened; -2 emptying it or
// setting a format failed; -3 no clipboard window; -4 no answer in time; -5 an earlier write got
// no answer in time, and writing stays off.
int zv_clip_set(uint32_t format1, const uint8_t* data1, size_t len1, uint32_t format2, const uint8_t* data2,
                size_t len2);

}  // extern "C"
