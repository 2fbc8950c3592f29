/*
 * Carries out the text commands of Drive on the GTK window loop and returns each answer as text.
 * Drive splits a command into a verb and an argument and hands a closure to onWindowThread.
 * onWindowThread queues that closure as a one-shot idle callback on the default context and blocks
 * until runPending has stored the answer or the timeout passes. Inside the closure, shownWindows
 * picks the target window and collect flattens its visible widget tree. describe, findButton,
 * sendKey and clipboardText then read or act on that tree.
 */
#include "internal/host/winhost/install/instwin/testing/driver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtk/gtk.h>

#include "internal/base/utf8.h"

namespace winhost::testing {

namespace {

// Shared between the waiting caller and the idle callback; mu guards done, dropped and answer, and
// cv wakes the caller once done is set.
struct pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool dropped = false;
  std::string answer;
  std::function<std::string()> fn;
};

// Takes over the heap-held shared_ptr that g_idle_add was given and deletes it, while the local
// copy keeps the job alive even when the caller has already given up. Returning G_SOURCE_REMOVE
// makes each job run at most once.
gboolean runPending(gpointer data) {
  auto* p = static_cast<std::shared_ptr<pending>*>(data);
  std::shared_ptr<pending> job = *p;
  delete p;
  {
    std::lock_guard<std::mutex> l(job->mu);
    // A caller that timed out has set dropped, so its fn is skipped.
    if (job->dropped) return G_SOURCE_REMOVE;
  }
  // fn runs without holding mu, so the waiting caller's wait_for can still time out and mark the
  // job dropped while fn is busy.
  std::string a = job->fn();
  {
    std::lock_guard<std::mutex> l(job->mu);
    job->answer = std::move(a);
    job->done = true;
  }
  job->cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Runs fn inside whichever window loop runs next on the default context.
std::string onWindowThread(std::function<std::string()> fn, int timeoutMs) {
  auto job = std::make_shared<pending>();
  job->fn = std::move(fn);
  // The callback receives its own shared_ptr on the heap, so job outlives this function when the
  // wait times out.
  g_idle_add(runPending, new std::shared_ptr<pending>(job));
  std::unique_lock<std::mutex> l(job->mu);
  // The predicate guards against spurious wakeups; dropped is set while mu is still held, and
  // runPending checks it under the same lock.
  if (!job->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return job->done; })) {
    job->dropped = true;
    return "geen antwoord";
  }
  return job->answer;
}

// Visible toplevel windows that have a title, in the order GTK lists them; untitled ones are left
// out. Only the list is freed, not the windows in it.
std::vector<GtkWindow*> shownWindows() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) != nullptr) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// Pre-order walk: a hidden widget is left out together with everything inside it, so callers only
// see what is shown.
void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_visible(w)) return;
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l != nullptr; l = l->next) collect(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

// Joins the texts of all visible labels inside a button with newlines: labels "A" and "B" give
// "A\nB", and a button without labels gives an empty text.
std::string buttonLabel(GtkWidget* b) {
  std::vector<GtkWidget*> inside;
  collect(b, inside);
  std::string text;
  for (GtkWidget* c : inside) {
    if (GTK_IS_LABEL(c)) {
      if (!text.empty()) text += "\n";
      text += gtk_label_get_text(GTK_LABEL(c));
    }
  }
  return text;
}

std::string describe(GtkWindow* win) {
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(win), all);
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  for (GtkWidget* w : all) {
    const std::string name = gtk_widget_get_name(w);
    if (GTK_IS_BUTTON(w)) {
      // A button's own labels are reported here through buttonLabel, which is why the label branch
      // below skips them.
      line("button:" + name + ":" + (gtk_widget_is_sensitive(w) ? "aan" : "uit") + ":" + buttonLabel(w));
    } else if (GTK_IS_LABEL(w)) {
      GtkWidget* parent = w;
      bool inButton = false;
      while ((parent = gtk_widget_get_parent(parent)) != nullptr) inButton |= GTK_IS_BUTTON(parent);
      if (!inButton) line(std::string("label:") + gtk_label_get_text(GTK_LABEL(w)));
    } else if (GTK_IS_ENTRY(w)) {
      line("entry:" + name + ":" + gtk_entry_get_text(GTK_ENTRY(w)));
    } else if (GTK_IS_IMAGE(w)) {
      line("icon:" + name);
    } else if (GTK_IS_PROGRESS_BAR(w)) {
      line("progress");
    }
  }
  return out;
}

// Returns the first visible button, in collect's order, whose widget name equals key, whose whole
// label equals key, or whose label's first line equals key: key "Next" matches a label "Next\nstep
// 2".
GtkWidget* findButton(GtkWindow* win, std::string_view key) {
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(win), all);
  for (GtkWidget* w : all) {
    if (!GTK_IS_BUTTON(w)) continue;
    const std::string label = buttonLabel(w);
    if (key == gtk_widget_get_name(w) || key == label || label.starts_with(std::string(key) + "\n")) return w;
  }
  return nullptr;
}

// Builds a press and a release on the window's GDK window and delivers both at once through
// gtk_main_do_event, so they reach the focused widget before this returns.
void sendKey(GtkWindow* win, guint keyval) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 code = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // The hardware keycode is the first keymap entry for keyval, or 0 when the keymap has none.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
    code = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free drops the event's window reference, so each event takes its own.
    ev->key.window = GDK_WINDOW(g_object_ref(gw));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = code;
    gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

std::string clipboardText() {
  // Through the selection machinery, as a program that pastes asks for it.
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Waits for the selection answer while the loop keeps running; when there is no text, the result
  // is an empty string.
  gchar* text = gtk_clipboard_wait_for_text(cb);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

}  // namespace

// The verb ends at the first space and the rest is the argument: "click Next step" gives verb
// "click" and arg "Next step". A command without a space gives an empty arg.
std::string Drive(std::string_view command, int timeoutMs) {
  const size_t sp = command.find(' ');
  const std::string verb(command.substr(0, sp));
  const std::string arg(sp == std::string_view::npos ? "" : command.substr(sp + 1));
  return onWindowThread(
      [verb, arg]() -> std::string {
        auto shown = shownWindows();
        if (verb == "windows") {
          std::string out;
          for (GtkWindow* w : shown) out += (out.empty() ? "" : " | ") + std::string(gtk_window_get_title(w));
          return out;
        }
        // windows and clipboard need no window; every verb after this acts on the first listed
        // window.
        if (verb == "clipboard") return clipboardText();
        if (shown.empty()) return "geen venster";
        GtkWindow* win = shown.front();
        if (verb == "show") return describe(win);
        if (verb == "click") {
          GtkWidget* b = findButton(win, arg);
          if (b == nullptr) return "niet gevonden";
          if (!gtk_widget_is_sensitive(b)) return "uitgeschakeld";
          gtk_button_clicked(GTK_BUTTON(b));
          return "ok";
        }
        if (verb == "type") {
          const std::u32string chars = [&] {
            std::u32string s;
            for (size_t i = 0; i < arg.size();) {
              // DecodeRune gives a rune and its byte length, and i advances by that length.
              auto [r, n] = base::DecodeRune(arg, i);
              s += r;
              i += n;
            }
            return s;
          }();
          // Each character becomes the keyval GDK maps it to and is sent as its own press and
          // release.
          for (char32_t c : chars) sendKey(win, gdk_unicode_to_keyval(c));
          return "ok";
        }
        if (verb == "key") {
          const guint kv = gdk_keyval_from_name(arg.c_str());
          if (kv == GDK_KEY_VoidSymbol) return "onbekende toets";
          sendKey(win, kv);
          return "ok";
        }
        if (verb == "close") {
          gtk_window_close(win);
          return "ok";
        }
        return "onbekend commando";
      },
      timeoutMs);
}

}  // namespace winhost::testing
