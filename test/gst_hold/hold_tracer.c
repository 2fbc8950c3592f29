/* A GStreamer tracer for tests only: it holds the first buffer that each pad pushes into an SCTP
 * encoder for a while, in the streaming thread that pushes it. That first buffer is a data channel's
 * own first packet (for a channel the peer opened, its acknowledgement of the opening), so a session
 * that ends while it is held meets the close of that channel in the middle of its first send: a window
 * that is otherwise a few milliseconds wide.
 *
 * Loaded with GST_PLUGIN_PATH naming this module's folder and GST_TRACERS="bmhold" or
 * GST_TRACERS="bmhold(ms=300)" (the hold in milliseconds; 300 unless given).
 *
 * With rtcp=MS it holds instead the first RTCP packet that reaches each SRTP decoder, for at most MS
 * milliseconds, until that decoder begins to stop (its change from PAUSED to READY); there it takes
 * the decoder's source pads down first, as that change does, lets the packet go on into the decoder and
 * waits for it, at most 'after' milliseconds. The packet then meets the decoder half-way through its
 * stop: the moment a packet that arrives while a session's pipeline is taken down can otherwise meet
 * only rarely. */
#include <gst/gst.h>

typedef struct {
  GstTracer parent;
  guint hold_ms;
  guint after_ms;
  guint rtcp_ms; /* 0: data channels' first packets; else the first RTCP into an SRTP decoder */
  GMutex mu;
  GCond cond;
  GstElement *stopping; /* the SRTP decoder that began to stop, while its packet goes on */
  gboolean passed;      /* the held packet went into it */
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

/* The SRTP decoder that the pad pushes into, with a reference; NULL for any other pad. */
static GstElement *into_srtpdec(GstPad *pad) {
  GstPad *peer = gst_pad_get_peer(pad);
  if (!peer) return NULL;
  GstElement *el = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  if (!el) return NULL;
  GstElementFactory *f = gst_element_get_factory(el);
  if (f && g_strcmp0(GST_OBJECT_NAME(f), "srtpdec") == 0) return el;
  gst_object_unref(el);
  return NULL;
}

/* An RTCP packet (RFC 5761: version 2, packet type 192-223), SRTCP included. */
static gboolean is_rtcp(GstBuffer *buffer) {
  guint8 head[2];
  if (!buffer || gst_buffer_extract(buffer, 0, head, 2) != 2) return FALSE;
  return (head[0] >> 6) == 2 && head[1] >= 192 && head[1] <= 223;
}

static void hold_rtcp(BmHoldTracer *self, GstPad *pad, GstBuffer *buffer) {
  if (!is_rtcp(buffer) || g_object_get_qdata(G_OBJECT(pad), held_quark)) return;
  GstElement *dec = into_srtpdec(pad);
  if (!dec) return;
  g_object_set_qdata(G_OBJECT(pad), held_quark, GINT_TO_POINTER(1));
  const gint64 until = g_get_monotonic_time() + (gint64)self->rtcp_ms * 1000;
  g_mutex_lock(&self->mu);
  while (self->stopping != dec && g_cond_wait_until(&self->cond, &self->mu, until)) {
  }
  g_mutex_unlock(&self->mu);
  gst_object_unref(dec);
}

static void after_push(GObject *object, GstClockTime ts, GstPad *pad, GstFlowReturn res) {
  (void)ts;
  (void)res;
  BmHoldTracer *self = (BmHoldTracer *)object;
  g_mutex_lock(&self->mu);
  if (self->stopping && g_object_get_qdata(G_OBJECT(pad), held_quark)) {
    self->passed = TRUE;
    g_cond_broadcast(&self->cond);
  }
  g_mutex_unlock(&self->mu);
}

static void on_change_state(GObject *object, GstClockTime ts, GstElement *element, GstStateChange change) {
  (void)ts;
  BmHoldTracer *self = (BmHoldTracer *)object;
  if (change != GST_STATE_CHANGE_PAUSED_TO_READY) return;
  GstElementFactory *f = gst_element_get_factory(element);
  if (!f || g_strcmp0(GST_OBJECT_NAME(f), "srtpdec") != 0) return;
  /* As the change itself will: the source pads first (which drops their sticky events). */
  GstIterator *it = gst_element_iterate_src_pads(element);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    gst_pad_set_active(GST_PAD(g_value_get_object(&v)), FALSE);
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  const gint64 until = g_get_monotonic_time() + (gint64)self->after_ms * 1000;
  g_mutex_lock(&self->mu);
  self->stopping = element;
  self->passed = FALSE;
  g_cond_broadcast(&self->cond);
  while (!self->passed && g_cond_wait_until(&self->cond, &self->mu, until)) {
  }
  self->stopping = NULL;
  g_mutex_unlock(&self->mu);
}

static void on_push(GObject *self, GstClockTime ts, GstPad *pad, GstBuffer *buffer) {
  (void)ts;
  BmHoldTracer *t = (BmHoldTracer *)self;
  if (t->rtcp_ms) {
    hold_rtcp(t, pad, buffer);
    return;
  }
  hold_first(t, pad);
}

static void on_push_list(GObject *self, GstClockTime ts, GstPad *pad, GstBufferList *list) {
  (void)ts;
  BmHoldTracer *t = (BmHoldTracer *)self;
  if (t->rtcp_ms) {
    if (list && gst_buffer_list_length(list) > 0) hold_rtcp(t, pad, gst_buffer_list_get(list, 0));
    return;
  }
  hold_first(t, pad);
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
    if (s && gst_structure_get_int(s, "rtcp", &ms) && ms >= 0) self->rtcp_ms = (guint)ms;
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
  g_mutex_init(&self->mu);
  g_cond_init(&self->cond);
  GstTracer *tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(on_push));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(on_push_list));
  gst_tracing_register_hook(tracer, "pad-push-post", G_CALLBACK(after_push));
  gst_tracing_register_hook(tracer, "pad-push-list-post", G_CALLBACK(after_push));
  gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(on_change_state));
}

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_tracer_register(plugin, "bmhold", BM_TYPE_HOLD_TRACER);
}

#define PACKAGE "brindlemark-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bmhold, "Holds data channels' first packets (tests only)",
                  plugin_init, "1.0", "Proprietary", PACKAGE, "https://brindlemark.invalid/")
