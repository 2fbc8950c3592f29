// The installer's native windows: the code prompt, the three-page installer window (consent,
// progress, result) that runs on a thread of its own while the installing task posts texts to it,
// and a one-page message. Plain integers; texts are NUL-terminated UTF-16 and are copied.
#pragma once

#include <cstdint>

extern "C" {

// The code prompt, modal, pre-filled with prefill (none: empty). 1 when confirmed (the answer is
// copied into answer, at most size - 1 units and a zero), 0 when cancelled or closed, -1 when the
// window cannot be made (no display). Must not run twice at the same time.
int zv_code_ask(const char16_t* prefill, char16_t* answer, int size);

// Creates the installer window's shared state on first use, then clears every text, flag and the
// choice and resets the choice event.
void zv_inst_reset(void);
// Runs the installer window on the calling thread until it closes: 0 it ran and was closed, -2 it
// could not be shown, -1 the system offers no such windows (no display). The choice is 2 afterwards
// unless the user chose to install.
int zv_inst_run(const char16_t* footer);
// Waits at most ms for the user's choice: 0 none yet, 1 install, 2 closed or cancelled; 0 at once
// when the state was never made.
int zv_inst_wait_choice(int ms);
// A progress text for the progress page, picked up at the window's next timer tick.
void zv_inst_progress(const char16_t* text);
// The result, picked up at the window's next timer tick on the progress page, which then becomes the
// result page.
void zv_inst_done(int success, const char16_t* title, const char16_t* text, const char16_t* footer,
                  const char16_t* copy);

// A one-page message; returns when it was closed: 8 (closed) from the window, 1 when the text went to
// standard error because no window can be shown.
int zv_inst_message(int error, const char16_t* title, const char16_t* text);

}  // extern "C"
