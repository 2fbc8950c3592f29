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
 * only rarely.
 *
 * With stats=MS it holds instead webrtcbin's statistics request where it begins to read the RTP
 * session's table of sources (the read of the session's "stats", on webrtcbin's own thread), until
 * that session's element begins to stop (its change from PAUSED to READY), at most MS milliseconds.
 * Let go by the stop, the read then goes on while the stop empties the table: each source it reads
 * waits, at most 'after' milliseconds, until the stop has emptied the table, so that GLib's check of
 * the table's walk sees the change. A read that the stop let go is reported as a CRITICAL of its
 * own besides, should GLib's check not have caught it: nothing may read the RTP session while it
 * stops. Each hold is told on standard error ("bmhold: get-stats held ... let go by ...").
 *
 * With the environment's BM_GST_HOLD_STALL naming a file, it holds instead the first RTCP packet into
 * each SRTP decoder for as long as that file does not exist, whatever else happens: the streaming thread
 * keeps the stream locks of the pads it came through (the DTLS/SRTP decoder's sink among them), as one
 * that the library keeps waiting would. It makes the file's name with ".held" added once it holds. */
#include <gst/gst.h>

typedef struct {
  GstTracer parent;
  guint hold_ms;
  guint after_ms;
  guint rtcp_ms; /* 0: data channels' first packets; else the first RTCP into an SRTP decoder */
  guint stats_ms; /* else the statistics' read of an RTP session */
  const char *stall; /* else, when set, the file whose coming lets the first RTCP into an SRTP decoder go */
  GMutex mu;
  GCond cond;
  GstElement *stopping; /* the SRTP decoder that began to stop, while its packet goes on */
  gboolean passed;      /* the held packet went into it */
  GObject *session_stopping; /* the RTP session whose element is between its PAUSED->READY begin and end */
  GObject *session_stopped;  /* the last RTP session whose element has finished that change */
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

/* The stall: the first RTCP packet into an SRTP decoder, until the file exists. */
static void stall_rtcp(GstPad *pad, GstBuffer *buffer, const char *path) {
  if (!is_rtcp(buffer) || g_object_get_qdata(G_OBJECT(pad), held_quark)) return;
  GstElement *dec = into_srtpdec(pad);
  if (!dec) return;
  gst_object_unref(dec);
  g_object_set_qdata(G_OBJECT(pad), held_quark, GINT_TO_POINTER(1));
  if (g_file_test(path, G_FILE_TEST_EXISTS)) return;
  gchar *held = g_strconcat(path, ".held", NULL);
  g_file_set_contents(held, "", 0, NULL);
  g_free(held);
  g_printerr("bmhold: RTCP into an SRTP decoder held until %s exists\n", path);
  while (!g_file_test(path, G_FILE_TEST_EXISTS)) g_usleep(10000);
  g_printerr("bmhold: RTCP let go\n");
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

/* The statistics mode. webrtcbin reads the session's "stats" on its own thread, which walks the
 * session's table of sources (under the session's lock) and reads each source's "stats". Both
 * reads are caught by putting a function of our own in front of the classes' property getters: the
 * framework has no hook there. Only the one tracer of the process does this. */
static BmHoldTracer *stats_tracer;
static GObjectGetPropertyFunc session_get_orig, source_get_orig;
static _Thread_local GObject *walking;  /* the session whose sources this thread reads, let go by its stop */

/* The RTP session that an rtpsession element works with. */
static GObject *session_of(GstElement *element) {
  GObject *sess = NULL;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "internal-session"))
    g_object_get(element, "internal-session", &sess, NULL);
  if (sess) g_object_unref(sess); /* the element holds it; only compared */
  return sess;
}

/* By its type: an element's factory is known only after its construction. */
static gboolean is_rtpsession(GstElement *element) { return g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstRtpSession") == 0; }

static void source_get(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  source_get_orig(object, id, value, pspec);
  BmHoldTracer *self = stats_tracer;
  if (!walking || !self || g_strcmp0(pspec->name, "stats") != 0) return;
  /* Back in the walk of the table only once the stop has emptied it (the source read is still held
   * by its getter's caller until then). */
  const gint64 until = g_get_monotonic_time() + (gint64)self->after_ms * 1000;
  g_mutex_lock(&self->mu);
  while (self->session_stopping == walking && g_cond_wait_until(&self->cond, &self->mu, until)) {
  }
  g_mutex_unlock(&self->mu);
}

static void session_get(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  BmHoldTracer *self = stats_tracer;
  if (!self || g_strcmp0(pspec->name, "stats") != 0) {
    session_get_orig(object, id, value, pspec);
    return;
  }
  if (!source_get_orig) {
    /* The sources' class exists once the session has one; none yet means nothing to walk. */
    GType t = g_type_from_name("RTPSource");
    if (t) {
      GObjectClass *k = g_type_class_ref(t);
      source_get_orig = k->get_property;
      k->get_property = source_get;
    }
  }
  const gint64 began = g_get_monotonic_time();
  const gint64 until = began + (gint64)self->stats_ms * 1000;
  g_mutex_lock(&self->mu);
  while (self->session_stopping != object && self->session_stopped != object &&
         g_cond_wait_until(&self->cond, &self->mu, until)) {
  }
  const gboolean by_stop = self->session_stopping == object || self->session_stopped == object;
  g_mutex_unlock(&self->mu);
  g_printerr("bmhold: get-stats held %" G_GINT64_FORMAT " ms, let go by %s\n", (g_get_monotonic_time() - began) / 1000,
             by_stop ? "the RTP session's stop" : "the limit");
  walking = by_stop ? object : NULL;
  session_get_orig(object, id, value, pspec);
  walking = NULL;
  if (by_stop) g_critical("bmhold: webrtcbin's get-stats read the RTP session while it stopped");
}

static void on_element_new(GObject *object, GstClockTime ts, GstElement *element) {
  (void)ts;
  BmHoldTracer *self = (BmHoldTracer *)object;
  if (!self->stats_ms || !is_rtpsession(element)) return;
  g_mutex_lock(&self->mu);
  if (!session_get_orig) {
    /* The element has made its session, so the session's class exists. */
    GType t = g_type_from_name("RTPSession");
    if (t) {
      GObjectClass *k = g_type_class_ref(t);
      stats_tracer = self;
      session_get_orig = k->get_property;
      k->get_property = session_get;
    }
  }
  g_mutex_unlock(&self->mu);
}

static void stats_change_pre(BmHoldTracer *self, GstElement *element, GstStateChange change) {
  if (change != GST_STATE_CHANGE_PAUSED_TO_READY || !is_rtpsession(element)) return;
  g_mutex_lock(&self->mu);
  self->session_stopping = session_of(element);
  g_cond_broadcast(&self->cond);
  g_mutex_unlock(&self->mu);
}

static void on_change_state_post(GObject *object, GstClockTime ts, GstElement *element, GstStateChange change,
                                 GstStateChangeReturn result) {
  (void)ts;
  (void)result;
  BmHoldTracer *self = (BmHoldTracer *)object;
  if (!self->stats_ms || change != GST_STATE_CHANGE_PAUSED_TO_READY || !is_rtpsession(element)) return;
  g_mutex_lock(&self->mu);
  self->session_stopped = session_of(element);
  if (self->session_stopping == self->session_stopped) self->session_stopping = NULL;
  g_cond_broadcast(&self->cond);
  g_mutex_unlock(&self->mu);
}

static void on_change_state(GObject *object, GstClockTime ts, GstElement *element, GstStateChange change) {
  (void)ts;
  BmHoldTracer *self = (BmHoldTracer *)object;
  if (self->stats_ms) {
    stats_change_pre(self, element, change);
    return;
  }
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
  if (t->stall) {
    stall_rtcp(pad, buffer, t->stall);
    return;
  }
  if (t->stats_ms) return;
  if (t->rtcp_ms) {
    hold_rtcp(t, pad, buffer);
    return;
  }
  hold_first(t, pad);
}

static void on_push_list(GObject *self, GstClockTime ts, GstPad *pad, GstBufferList *list) {
  (void)ts;
  BmHoldTracer *t = (BmHoldTracer *)self;
  if (t->stall) {
    if (list && gst_buffer_list_length(list) > 0) stall_rtcp(pad, gst_buffer_list_get(list, 0), t->stall);
    return;
  }
  if (t->stats_ms) return;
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
    if (s && gst_structure_get_int(s, "stats", &ms) && ms >= 0) self->stats_ms = (guint)ms;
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
  self->stall = g_getenv("BM_GST_HOLD_STALL");
  g_mutex_init(&self->mu);
  g_cond_init(&self->cond);
  GstTracer *tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(on_push));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(on_push_list));
  gst_tracing_register_hook(tracer, "pad-push-post", G_CALLBACK(after_push));
  gst_tracing_register_hook(tracer, "pad-push-list-post", G_CALLBACK(after_push));
  gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(on_change_state));
  gst_tracing_register_hook(tracer, "element-change-state-post", G_CALLBACK(on_change_state_post));
  gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
}

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_tracer_register(plugin, "bmhold", BM_TYPE_HOLD_TRACER);
}

#define PACKAGE "brindlemark-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bmhold, "Holds data channels' first packets (tests only)",
                  plugin_init, "1.0", "Proprietary", PACKAGE, "https://brindlemark.invalid/")
