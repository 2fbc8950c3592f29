/* A GStreamer tracer for tests only: it holds the first buffer that each pad pushes into an SCTP
 * encoder for a while, in the streaming thread that pushes it. That first buffer is a data channel's
 * own first packet (for a channel the peer opened, its acknowledgement of the opening), so a session
 * that ends while it is held meets the close of that channel in the middle of its first send: a window
 * that is otherwise a few milliseconds wide.
 *
 * Loaded with GST_PLUGIN_PATH naming this module's folder and GST_TRACERS="bmhold" or
 * GST_TRACERS="bmhold(ms=300)" (the hold in milliseconds; 300 unless given). */
#include <gst/gst.h>

typedef struct {
  GstTracer parent;
  guint hold_ms;
  guint after_ms;
} BmHoldTracer;

typedef struct {
  GstTracerClass parent_class;
} BmHoldTracerClass;

#define BM_TYPE_HOLD_TRACER (bm_hold_tracer_get_type())
GType bm_hold_tracer_get_type(void);
G_DEFINE_TYPE(BmHoldTracer, bm_hold_tracer, GST_TYPE_TRACER)

static GQuark held_quark;

/* Whether the pad's peer belongs to an SCTP encoder. */
static gboolean into_sctpenc(GstPad *pad) {
  GstPad *peer = gst_pad_get_peer(pad);
  if (!peer) return FALSE;
  gboolean yes = FALSE;
  GstElement *el = gst_pad_get_parent_element(peer);
  if (el) {
    GstElementFactory *f = gst_element_get_factory(el);
    yes = f && g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") == 0;
    gst_object_unref(el);
  }
  gst_object_unref(peer);
  return yes;
}

static void hold_first(BmHoldTracer *self, GstPad *pad) {
  /* Only the pad's own streaming thread pushes on it, so the mark needs no lock. */
  if (g_object_get_qdata(G_OBJECT(pad), held_quark) || !into_sctpenc(pad)) return;
  g_object_set_qdata(G_OBJECT(pad), held_quark, GINT_TO_POINTER(1));
  const gint64 until = g_get_monotonic_time() + (gint64)self->hold_ms * 1000;
  while (g_get_monotonic_time() < until) {
    if (!into_sctpenc(pad)) {
      /* The channel was closed meanwhile; its close runs on for a little while. */
      g_usleep((gulong)self->after_ms * 1000);
      return;
    }
    g_usleep(1000);
  }
}

static void on_push(GObject *self, GstClockTime ts, GstPad *pad, GstBuffer *buffer) {
  (void)ts;
  (void)buffer;
  hold_first((BmHoldTracer *)self, pad);
}

static void on_push_list(GObject *self, GstClockTime ts, GstPad *pad, GstBufferList *list) {
  (void)ts;
  (void)list;
  hold_first((BmHoldTracer *)self, pad);
}

static void bm_hold_tracer_constructed(GObject *object) {
  BmHoldTracer *self = (BmHoldTracer *)object;
  gchar *params = NULL;
  g_object_get(object, "params", &params, NULL);
  if (params) {
    gchar *text = g_strdup_printf("bmhold,%s", params);
    GstStructure *s = gst_structure_from_string(text, NULL);
    gint ms = 0;
    if (s && gst_structure_get_int(s, "ms", &ms) && ms >= 0) self->hold_ms = (guint)ms;
    if (s && gst_structure_get_int(s, "after", &ms) && ms >= 0) self->after_ms = (guint)ms;
    if (s) gst_structure_free(s);
    g_free(text);
    g_free(params);
  }
  G_OBJECT_CLASS(bm_hold_tracer_parent_class)->constructed(object);
}

static void bm_hold_tracer_class_init(BmHoldTracerClass *klass) {
  G_OBJECT_CLASS(klass)->constructed = bm_hold_tracer_constructed;
  held_quark = g_quark_from_static_string("bmhold-held");
}

static void bm_hold_tracer_init(BmHoldTracer *self) {
  self->hold_ms = 300;
  self->after_ms = 20;
  GstTracer *tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(on_push));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(on_push_list));
}

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_tracer_register(plugin, "bmhold", BM_TYPE_HOLD_TRACER);
}

#define PACKAGE "brindlemark-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bmhold, "Holds data channels' first packets (tests only)",
                  plugin_init, "1.0", "Proprietary", PACKAGE, "https://brindlemark.invalid/")
