// The installer's windows with GTK 3. The code prompt and the message run their own loop on the
// calling thread; the installer window runs on the thread that calls zv_inst_run, one window whose
// content is rebuilt for each page. The window thread picks up the installing task's texts on a
// GLib timeout and never waits for that task. No display: no windows (-1), and the message goes to
// standard error as plain text.
#include "internal/host/winhost/install/instwin/instwin.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <gtk/gtk.h>

#include "internal/base/utf8.h"
#include "internal/host/winhost/install/instwin/inststate.h"

namespace winhost {

namespace {

// Visible texts shown by the windows. The test driver finds them verbatim, so a change here has to
// be made in the tests too.
constexpr char kWindowTitle[] = "Brindlemark Host · ZEPHORIN";
constexpr char kPromptTitle[] = "Brindlemark Host installeren";
constexpr char kPromptText[] = "Typ de code van 8 cijfers die u van ZEPHORIN kreeg, bijvoorbeeld 1234 5678.";
constexpr char kConsentTitle[] = "Farreach van ZEPHORIN installeren";
constexpr char kConsentText[] =
    "Met Brindlemark Host kan ZEPHORIN deze pc op afstand beheren, ook als er niemand achter zit. Tijdens een "
    "sessie staat bovenaan het scherm een balk; daarmee kan iedereen op deze pc de sessie beëindigen.\n\n"
    "Installeer alleen als u dat met ZEPHORIN heeft afgesproken.";
constexpr char kInstallLabel[] = "Installeren";
constexpr char kInstallNote[] = "Brindlemark Host op deze pc zetten en aanmelden bij ZEPHORIN";
constexpr char kProgressTitle[] = "Bezig met installeren";
constexpr char kProgressFirst[] = "Een ogenblik geduld...";
constexpr char kCopyLabel[] = "Apparaat-ID kopiëren";
constexpr char kCopied[] = "Apparaat-ID gekopieerd.";

// Button ids, kept as the widgets' names so that they can be found.
constexpr char kIdInstall[] = "1001";
constexpr char kIdCopy[] = "1002";
constexpr char kIdOK[] = "1";
constexpr char kIdCancel[] = "2";
constexpr char kIdClose[] = "8";
constexpr char kIdEdit[] = "2001";
// Returned by zv_inst_message once its window has been shown and closed, matching kIdClose.
constexpr int kResultClose = 8;

// The window's width: 260 dialog units of the dialog font.
constexpr int kWindowWidth = 455;
// The installer window polls the shared state every 200 ms. A text posted by the installing task
// therefore shows up within about one tick.
constexpr guint kTimerMs = 200;
// The pulse interval of the progress bar. With the pulse step of 0.04 set in buildProgress, the
// bar moves about 1.3 of its width per second.
constexpr guint kMarqueeMs = 30;

// The marks a page shows; their widgets are named after them.
enum class instIcon { Program, Info, Error };

// Gives the widget name for an icon kind. The test driver reads these names back as
// icon:icon-program and so on.
const char* iconName(instIcon kind) {
  switch (kind) {
    case instIcon::Program:
      return "icon-program";
    case instIcon::Info:
      return "icon-info";
    case instIcon::Error:
      return "icon-error";
  }
  return "";
}

// A null pointer becomes an empty string, so optional texts such as a missing footer or copy text
// are treated as empty.
std::string utf8(const char16_t* s) { return s == nullptr ? std::string() : base::FromUTF16(s); }

bool gtkReady() {
  // Tries to initialise GTK only once per process. Every later call returns the same answer, so a
  // missing display stays missing for the life of the process.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = gtk_init_check(nullptr, nullptr) != FALSE; });
  return ready;
}

// The screen's vertical resolution, 96 when it cannot be read.
double screenDPI() {
  GdkScreen* screen = gdk_screen_get_default();
  // gdk_screen_get_resolution reports a negative value when the resolution is unknown. Both that
  // case and a missing screen fall back to 96.
  double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
  return dpi > 0 ? dpi : 96.0;
}

// The icons are drawn: the program's (a rounded square with its initial), and the standard
// information and error marks.
GdkPixbuf* drawIcon(instIcon kind, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  // The program icon's initial. The information and error marks replace it below.
  const char* mark = "B";
  if (kind == instIcon::Program) {
    // Builds a rounded square from four quarter arcs, one per corner, with a radius of a fifth of
    // the side. For example, at 32 pixels each corner has a radius of 6.4.
    const double r = s * 0.2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.12, 0.32, 0.62);
  } else {
    // The round marks are a full circle inset by half a pixel, so the edge is not clipped by the
    // image border.
    cairo_arc(cr, s / 2, s / 2, s / 2 - 0.5, 0, 2 * M_PI);
    if (kind == instIcon::Error) {
      cairo_set_source_rgb(cr, 0.80, 0.13, 0.13);
      mark = "×";
    } else {
      cairo_set_source_rgb(cr, 0.16, 0.45, 0.80);
      mark = "i";
    }
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, s * 0.62);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, mark, &ext);
  // Centres the mark's ink box, not its advance. The bearings shift the pen so the glyph's drawn
  // extents sit in the middle of the square.
  cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
  cairo_show_text(cr, mark);
  cairo_destroy(cr);
  // Copies the pixels into a pixbuf, so the surface can be destroyed right after. The caller owns
  // the returned reference.
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pb;
}

GtkWidget* iconImage(instIcon kind, int size) {
  GdkPixbuf* pb = drawIcon(kind, size);
  GtkWidget* img = gtk_image_new_from_pixbuf(pb);
  // The image holds its own reference to the pixbuf, so this one is dropped.
  g_object_unref(pb);
  gtk_widget_set_name(img, iconName(kind));
  gtk_widget_set_valign(img, GTK_ALIGN_START);
  return img;
}

// The program's icon: 32 pixels at 96 DPI, scaled by the screen's vertical resolution.
int programIconSize() { return static_cast<int>(std::lround(32 * screenDPI() / 96.0)); }

GtkWidget* wrappedLabel(const std::string& text, int width) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  // A width of one character together with the size request below makes the label wrap at the
  // requested pixel width. Without it, GTK would size the label from its natural one-line width.
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
  gtk_widget_set_size_request(l, width, -1);
  return l;
}

GtkWidget* mainInstruction(const std::string& text) {
  GtkWidget* l = wrappedLabel(text, kWindowWidth - 90);
  // The text is escaped into the markup, so characters such as < or & in a title are shown rather
  // than parsed.
  char* markup = g_markup_printf_escaped("<span size=\"large\" foreground=\"#1c3f94\">%s</span>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(l), markup);
  g_free(markup);
  return l;
}

GtkWidget* button(const char* label, const char* id) {
  GtkWidget* b = gtk_button_new_with_label(label);
  // The name carries the id the tests click by. can-default lets the page make this button the one
  // that Return presses.
  gtk_widget_set_name(b, id);
  gtk_widget_set_can_default(b, TRUE);
  return b;
}

// --- A page in the task-dialog style: header (icon and main instruction), content, the page's
// controls, buttons and footer. ---

struct pageParts {
  GtkWidget* box;
  GtkWidget* content;  // the content label
  GtkWidget* buttons;  // the button row
};

pageParts pageFrame(instIcon icon, const std::string& title, const std::string& content) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(head), iconImage(icon, programIconSize()), FALSE, FALSE, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(texts), mainInstruction(title), FALSE, FALSE, 0);
  GtkWidget* c = wrappedLabel(content, kWindowWidth - 90);
  gtk_box_pack_start(GTK_BOX(texts), c, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);
  // The button row is packed at the end, so it stays at the bottom. Controls that callers add and
  // reorder to position 1 appear between the header and the row.
  GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(row), 8);
  gtk_box_pack_end(GTK_BOX(box), row, FALSE, FALSE, 0);
  return {box, c, row};
}

// The footer under the page, with the information mark; gives the label, which may change.
GtkWidget* addFooter(GtkWidget* outer, const std::string& text) {
  // The footer goes onto the outer box, below the page box, separated by a line. Its label is
  // returned so onCopy can replace its text with kCopied.
  gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
  GtkWidget* foot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(foot), 10);
  gtk_box_pack_start(GTK_BOX(foot), iconImage(instIcon::Info, 16), FALSE, FALSE, 0);
  GtkWidget* l = wrappedLabel(text, kWindowWidth - 60);
  gtk_box_pack_start(GTK_BOX(foot), l, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(outer), foot, FALSE, FALSE, 0);
  return l;
}

// --- The installer window ---

struct instWindow {
  // Lives on zv_inst_run's stack. Every signal and timeout gets &w, which is why onDestroy removes
  // the timeouts before the loop ends.
  instState* state = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* body = nullptr;  // the current page, replaced on navigation
  GMainLoop* loop = nullptr;
  // 0 is the consent page, 1 the progress page and 2 the result page. Close handling and the timer
  // branch on this value.
  int page = 0;
  // Valid only while the progress page shows. It is reset to null when the result page replaces
  // it, because that page's widgets are destroyed.
  GtkWidget* content = nullptr;
  GtkWidget* progress = nullptr;
  // The current page's footer label. It is null on the progress page and on a result without a
  // footer, so onCopy then only copies.
  GtkWidget* footer = nullptr;
  guint timer = 0;
  guint marquee = 0;
  // The UTF-8 text put on the clipboard. It is kept after the window closes, so zv_inst_run can
  // decide whether to store the clipboard.
  std::string copy;
};

void showPage(instWindow& w, GtkWidget* page) {
  // Destroying the old page destroys all its widgets. Pointers into it held in w must be cleared
  // by the builder of the new page.
  if (w.body != nullptr) gtk_widget_destroy(w.body);
  w.body = page;
  gtk_container_add(GTK_CONTAINER(w.window), page);
  gtk_widget_show_all(page);
}

void stopMarquee(instWindow& w) {
  if (w.marquee != 0) g_source_remove(w.marquee);
  w.marquee = 0;
}

void buildProgress(instWindow& w);
void buildResult(instWindow& w, const instResult& r);

void onInstall(GtkButton*, gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  // Guards against a second click. Once the progress page is built, the install choice has already
  // been made.
  if (w.page != 0) return;
  // The choice is recorded before the page is rebuilt, so a task waiting in zv_inst_wait_choice
  // can start as soon as possible.
  w.state->Choose(kChoiceInstall);
  buildProgress(w);
}

void onCancelOrClose(GtkButton*, gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  if (w.page == 1) return;  // the progress page cannot be left
  // Only the consent page records a cancel. On the result page the install choice already stands,
  // and destroying the window still ends the loop through onDestroy.
  if (w.page == 0) w.state->Choose(kChoiceClosed);
  gtk_widget_destroy(w.window);
}

void onCopy(GtkButton*, gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, w.copy.c_str(), static_cast<gint>(w.copy.size()));
  // Marks the text as storable. This lets gtk_clipboard_store in zv_inst_run hand it to a
  // clipboard manager before the window goes away.
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  if (w.footer != nullptr) gtk_label_set_text(GTK_LABEL(w.footer), kCopied);
}

gboolean onPulse(gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  if (w.progress != nullptr) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w.progress));
  return G_SOURCE_CONTINUE;
}

gboolean onTimer(gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  // Before the progress page, stored texts are left in the state. That is why a result stored
  // while the consent page shows is picked up at the progress page's first tick.
  if (w.page != 1) return G_SOURCE_CONTINUE;
  instTick t = w.state->Tick();
  if (t.result) {
    // A result wins over a pending progress text in the same tick. buildResult switches to page 2,
    // so later ticks do nothing.
    buildResult(w, t.r);
  } else if (t.newContent && w.content != nullptr) {
    gtk_label_set_text(GTK_LABEL(w.content), base::FromUTF16(t.content).c_str());
  }
  return G_SOURCE_CONTINUE;
}

// The close box (and Esc): the consent and result pages close, the progress page stays.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  // Returning TRUE keeps the window. Returning FALSE lets GTK destroy it, which runs onDestroy.
  if (w.page == 1) return TRUE;
  if (w.page == 0) w.state->Choose(kChoiceClosed);
  return FALSE;
}

gboolean onKey(GtkWidget* win, GdkEventKey* ev, gpointer) {
  if (ev->keyval != GDK_KEY_Escape) return FALSE;
  // gtk_window_close emits delete-event, so Esc follows onDelete's rules. It does nothing on the
  // progress page. The message window also uses this handler with null data, which it never reads.
  gtk_window_close(GTK_WINDOW(win));
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<instWindow*>(data);
  // This runs for every way the window ends. The tests expect an install choice to survive it, so
  // only an open choice becomes closed here.
  w.state->Choose(kChoiceClosed);
  stopMarquee(w);
  // Both timeouts point at w, which ends with zv_inst_run. They are removed here so none fires
  // afterwards.
  if (w.timer != 0) g_source_remove(w.timer);
  w.timer = 0;
  w.window = nullptr;
  g_main_loop_quit(w.loop);
}

void buildConsent(instWindow& w) {
  w.page = 0;
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  pageParts p = pageFrame(instIcon::Program, kConsentTitle, kConsentText);
  // The command link: its text above its note, one button.
  GtkWidget* link = gtk_button_new();
  gtk_widget_set_name(link, kIdInstall);
  // No relief makes the button look like a link with a large title over a note, rather than a
  // framed push button.
  gtk_button_set_relief(GTK_BUTTON(link), GTK_RELIEF_NONE);
  GtkWidget* lbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* big = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<span size=\"large\" foreground=\"#1c3f94\">%s</span>", kInstallLabel);
  gtk_label_set_markup(GTK_LABEL(big), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(big), 0);
  GtkWidget* note = gtk_label_new(kInstallNote);
  gtk_label_set_xalign(GTK_LABEL(note), 0);
  gtk_box_pack_start(GTK_BOX(lbox), big, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(lbox), note, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(link), lbox);
  g_signal_connect(link, "clicked", G_CALLBACK(onInstall), &w);
  gtk_box_pack_start(GTK_BOX(p.box), link, FALSE, FALSE, 0);
  // Moves the link right after the header and above the button row.
  gtk_box_reorder_child(GTK_BOX(p.box), link, 1);
  GtkWidget* cancel = button("Annuleren", kIdCancel);
  g_signal_connect(cancel, "clicked", G_CALLBACK(onCancelOrClose), &w);
  gtk_container_add(GTK_CONTAINER(p.buttons), cancel);
  gtk_box_pack_start(GTK_BOX(outer), p.box, TRUE, TRUE, 0);
  // The footer text comes from the state, where zv_inst_run stored it before building the page.
  w.footer = addFooter(outer, base::FromUTF16(w.state->Footer()));
  showPage(w, outer);
  // Cancel is the default and has the focus, so Return on the consent page cancels instead of
  // installing.
  gtk_widget_grab_default(cancel);
  gtk_widget_grab_focus(cancel);
}

void buildProgress(instWindow& w) {
  w.page = 1;
  // The old footer label is destroyed with the consent page, and this page has no footer.
  w.footer = nullptr;
  pageParts p = pageFrame(instIcon::Program, kProgressTitle, kProgressFirst);
  w.content = p.content;
  w.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(w.progress), 0.04);
  gtk_box_pack_start(GTK_BOX(p.box), w.progress, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(p.box), w.progress, 1);
  GtkWidget* cancel = button("Annuleren", kIdCancel);
  g_signal_connect(cancel, "clicked", G_CALLBACK(onCancelOrClose), &w);
  gtk_container_add(GTK_CONTAINER(p.buttons), cancel);
  // Cancel is shown but insensitive. Together with onDelete and onCancelOrClose, nothing on this
  // page can close the window.
  gtk_widget_set_sensitive(cancel, FALSE);
  showPage(w, p.box);
  // Removes any pulse source left from before, so only one timeout drives the bar.
  stopMarquee(w);
  w.marquee = g_timeout_add(kMarqueeMs, onPulse, &w);
}

void buildResult(instWindow& w, const instResult& r) {
  // The progress bar is destroyed by showPage below, so its pulse must stop first.
  stopMarquee(w);
  w.page = 2;
  w.progress = nullptr;
  w.content = nullptr;
  w.copy = utf8(r.copy);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  pageParts p = pageFrame(r.success != 0 ? instIcon::Program : instIcon::Error, utf8(r.title), utf8(r.text));
  // Makes the result text selectable, so an identifier in it can be copied by hand as well.
  gtk_label_set_selectable(GTK_LABEL(p.content), TRUE);
  // The copy button appears only when the result carries a copy text.
  if (!w.copy.empty()) {
    GtkWidget* copy = button(kCopyLabel, kIdCopy);
    g_signal_connect(copy, "clicked", G_CALLBACK(onCopy), &w);
    gtk_container_add(GTK_CONTAINER(p.buttons), copy);
  }
  GtkWidget* close = button("Sluiten", kIdClose);
  g_signal_connect(close, "clicked", G_CALLBACK(onCancelOrClose), &w);
  gtk_container_add(GTK_CONTAINER(p.buttons), close);
  gtk_box_pack_start(GTK_BOX(outer), p.box, TRUE, TRUE, 0);
  const std::string footer = utf8(r.footer);
  w.footer = footer.empty() ? nullptr : addFooter(outer, footer);
  showPage(w, outer);
  gtk_widget_grab_default(close);
  gtk_widget_grab_focus(close);
}

GtkWidget* dialogWindow(const char* title) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DIALOG);
  // Fixes the width at kWindowWidth and lets the height follow the page. With resizing off, the
  // window fits each rebuilt page.
  gtk_widget_set_size_request(win, kWindowWidth, -1);
  GdkPixbuf* icon = drawIcon(instIcon::Program, 32);
  gtk_window_set_icon(GTK_WINDOW(win), icon);
  g_object_unref(icon);
  return win;
}

// --- The code prompt: process-wide, one at a time. ---

struct codePrompt {
  GtkWidget* window = nullptr;
  GtkWidget* edit = nullptr;
  GMainLoop* loop = nullptr;
  int result = 0;
  // Holds the typed answer until zv_code_ask copies it out: at most 63 units and a terminating
  // zero.
  char16_t text[64] = {};
};
codePrompt prompt;

// Typed letters become lower case, as the field takes them.
void onInsertText(GtkEditable* e, const gchar* text, gint len, gint* pos, gpointer) {
  // A negative len means a NUL-terminated text. The comparison below then works on the byte count
  // n.
  const size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  gchar* lower = g_utf8_strdown(text, static_cast<gssize>(n));
  // Reinserts only when lowering changed something, either in byte length or in content. The
  // handler is blocked during the reinsert so it does not run again on its own insert. Stopping
  // the emission drops the original text, so ABCD arrives as abcd and the entry's maximum length
  // still applies.
  if (std::strlen(lower) != n || std::memcmp(lower, text, n) != 0) {
    g_signal_handlers_block_by_func(e, reinterpret_cast<gpointer>(onInsertText), nullptr);
    gtk_editable_insert_text(e, lower, -1, pos);
    g_signal_handlers_unblock_by_func(e, reinterpret_cast<gpointer>(onInsertText), nullptr);
    g_signal_stop_emission_by_name(e, "insert-text");
  }
  g_free(lower);
}

void onPromptOK(GtkButton*, gpointer) {
  // The window may already be gone if a click arrives while it is being destroyed.
  if (prompt.window == nullptr) return;
  // At most 63 units of the field.
  const std::u16string typed = base::ToUTF16(gtk_entry_get_text(GTK_ENTRY(prompt.edit)));
  // Converts the entry's UTF-8 to UTF-16 and keeps at most 63 units. The test with an 8-unit
  // buffer shows copyUnits keeps size minus one units and a zero.
  copyUnits(prompt.text, sizeof prompt.text / sizeof prompt.text[0], typed.c_str());
  prompt.result = 1;
  // Destroying the window runs onPromptDestroy, which ends the prompt's loop.
  gtk_widget_destroy(prompt.window);
}

void onPromptCancel(GtkButton*, gpointer) {
  if (prompt.window == nullptr) return;
  prompt.result = 0;
  gtk_widget_destroy(prompt.window);
}

gboolean onPromptKey(GtkWidget*, GdkEventKey* ev, gpointer) {
  if (ev->keyval != GDK_KEY_Escape) return FALSE;
  onPromptCancel(nullptr, nullptr);
  return TRUE;
}

gboolean onPromptDelete(GtkWidget*, GdkEvent*, gpointer) {
  // The close box cancels. Returning FALSE lets GTK destroy the window.
  prompt.result = 0;
  return FALSE;
}

void onPromptDestroy(GtkWidget*, gpointer) {
  prompt.window = nullptr;
  g_main_loop_quit(prompt.loop);
}

// Places a widget at an absolute position with a fixed size in a GtkFixed.
void place(GtkWidget* fixed, GtkWidget* w, int x, int y, int width, int height) {
  gtk_widget_set_size_request(w, width, height);
  gtk_fixed_put(GTK_FIXED(fixed), w, x, y);
}

}  // namespace
}  // namespace winhost

using namespace winhost;

extern "C" {

int zv_code_ask(const char16_t* prefill, char16_t* answer, int size) {
  // Clears the previous run's result and text first, so an early -1 or a cancel leaves nothing
  // from before.
  prompt.result = 0;
  prompt.text[0] = 0;
  if (!gtkReady()) return -1;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  prompt.window = win;
  gtk_window_set_title(GTK_WINDOW(win), kPromptTitle);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_modal(GTK_WINDOW(win), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = drawIcon(instIcon::Program, 32);
  gtk_window_set_icon(GTK_WINDOW(win), icon);
  g_object_unref(icon);

  GtkWidget* fixed = gtk_fixed_new();
  // The prompt is laid out at fixed pixel positions in a 460 by 190 area, independent of page
  // building.
  gtk_widget_set_size_request(fixed, 460, 190);
  GtkWidget* text = gtk_label_new(kPromptText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_label_set_yalign(GTK_LABEL(text), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 1);
  place(fixed, text, 20, 16, 420, 44);
  GtkWidget* edit = gtk_entry_new();
  prompt.edit = edit;
  gtk_widget_set_name(edit, kIdEdit);
  // The field takes 40 characters. Further typed characters are dropped by the entry.
  gtk_entry_set_max_length(GTK_ENTRY(edit), 40);
  // Return in the field presses the default button, OK, which is set below.
  gtk_entry_set_activates_default(GTK_ENTRY(edit), TRUE);
  // Connected before the prefill is set, so the prefill passes through the same lower-casing.
  g_signal_connect(edit, "insert-text", G_CALLBACK(onInsertText), nullptr);
  gtk_entry_set_text(GTK_ENTRY(edit), utf8(prefill).c_str());
  place(fixed, edit, 20, 72, 420, 30);
  GtkWidget* ok = button("Verder", kIdOK);
  g_signal_connect(ok, "clicked", G_CALLBACK(onPromptOK), nullptr);
  place(fixed, ok, 230, 132, 100, 32);
  GtkWidget* cancel = button("Annuleren", kIdCancel);
  g_signal_connect(cancel, "clicked", G_CALLBACK(onPromptCancel), nullptr);
  place(fixed, cancel, 340, 132, 100, 32);
  gtk_container_add(GTK_CONTAINER(win), fixed);

  g_signal_connect(win, "key-press-event", G_CALLBACK(onPromptKey), nullptr);
  g_signal_connect(win, "delete-event", G_CALLBACK(onPromptDelete), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(onPromptDestroy), nullptr);
  gtk_widget_grab_default(ok);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_grab_focus(edit);
  // Puts the cursor after the prefill, so typing continues the text.
  gtk_editable_set_position(GTK_EDITABLE(edit), -1);

  prompt.loop = g_main_loop_new(nullptr, FALSE);
  // Blocks until onPromptDestroy quits the loop. OK, Cancel, Esc and the close box all end by
  // destroying the window.
  g_main_loop_run(prompt.loop);
  g_main_loop_unref(prompt.loop);
  prompt.loop = nullptr;
  prompt.edit = nullptr;
  if (prompt.result != 1) return 0;
  // The caller's buffer is written only on confirm. On cancel it keeps whatever it held.
  if (answer != nullptr && size > 0) copyUnits(answer, static_cast<size_t>(size), prompt.text);
  return 1;
}

void zv_inst_reset(void) { instStateGet(true)->Reset(); }

int zv_inst_run(const char16_t* footer) {
  instState* st = instStateGet(true);
  if (!gtkReady()) {
    // Without a display the choice is set to closed, so a task waiting for the choice gets 2
    // rather than waiting.
    st->Choose(kChoiceClosed);
    return -1;
  }
  // Stored before the consent page is built, because buildConsent reads the footer from the state.
  st->SetFooter(footer);
  instWindow w;
  w.state = st;
  w.window = dialogWindow(kWindowTitle);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(onKey), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(onDestroy), &w);
  w.loop = g_main_loop_new(nullptr, FALSE);
  buildConsent(w);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  w.timer = g_timeout_add(kTimerMs, onTimer, &w);
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  // What was copied stays on the clipboard after the window when the desktop keeps clipboards.
  if (!w.copy.empty()) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Makes sure a waiting task sees an end. The tests show an earlier install choice still reads as
  // install afterwards.
  st->Choose(kChoiceClosed);
  return 0;
}

int zv_inst_wait_choice(int ms) {
  instState* st = instStateGet(false);
  // Gives 0 without waiting when zv_inst_reset or zv_inst_run never created the state.
  return st == nullptr ? kChoiceNone : st->Wait(ms);
}

void zv_inst_progress(const char16_t* text) {
  // The text is only stored. The window shows it at its next tick on the progress page.
  if (instState* st = instStateGet(false)) st->SetProgress(text);
}

void zv_inst_done(int success, const char16_t* title, const char16_t* text, const char16_t* footer,
                  const char16_t* copy) {
  // The result can be stored before the progress page exists. It then replaces that page at the
  // page's first tick.
  if (instState* st = instStateGet(false)) st->SetResult(success, title, text, footer, copy);
}

int zv_inst_message(int error, const char16_t* title, const char16_t* text) {
  if (!gtkReady()) {
    // Without a display only the text goes to standard error, without the title.
    std::fprintf(stderr, "%s\n", utf8(text).c_str());
    std::fflush(stderr);
    return 1;
  }
  GtkWidget* win = dialogWindow(kWindowTitle);
  pageParts p = pageFrame(error != 0 ? instIcon::Error : instIcon::Program, utf8(title), utf8(text));
  GtkWidget* close = button("Sluiten", kIdClose);
  // The Close button destroys the window directly, and destroy quits the loop below.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), win);
  gtk_container_add(GTK_CONTAINER(p.buttons), close);
  gtk_container_add(GTK_CONTAINER(win), p.box);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Esc closes through gtk_window_close. With no delete-event handler the window is destroyed and
  // the loop ends.
  g_signal_connect(win, "key-press-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect_swapped(win, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  gtk_widget_grab_default(close);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_grab_focus(close);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // Every shown message ends here, however it was closed.
  return kResultClose;
}

}  // extern "C"
