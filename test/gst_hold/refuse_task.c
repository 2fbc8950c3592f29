/* For tests only, preloaded into the test host (LD_PRELOAD): refuses one thread start of a GStreamer pad
 * task with EAGAIN, as the system does at its task limit, or lets it start late, as a loaded machine does,
 * and lets every other start through.
 *
 * A pad task's thread is started from the thread that starts the task, through the task pool's push;
 * which task it is shows further up the same stack. BM_REFUSE_TASK="SYMBOL:N" refuses the Nth thread
 * start (from 1) whose caller's stack passes through the exported function SYMBOL (for instance
 * gst_base_src_start_complete: a source element's streaming task; gst_task_pool_push: any task).
 * BM_DELAY_TASK="SYMBOL:N:MS" starts the Nth such thread, but it waits MS milliseconds before it runs
 * anything. Each start it looks at and the one it refuses or delays are told on standard error
 * ("bmrefuse: ..."). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/* One setting: the Nth start through symbol, and what became of it. */
struct rule {
  const char *name; /* the environment variable */
  char symbol[128]; /* "" when not set */
  int nth;
  int ms;   /* BM_DELAY_TASK only */
  int seen; /* starts through the symbol so far */
  int done; /* whether the one start was met */
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int read_yet;
static struct rule refuse = {.name = "BM_REFUSE_TASK"};
static struct rule delay = {.name = "BM_DELAY_TASK"};

static void read_rule(struct rule *r) {
  const char *v = getenv(r->name);
  if (!v) return;
  const char *colon = strchr(v, ':');
  if (!colon || (size_t)(colon - v) >= sizeof r->symbol) return;
  memcpy(r->symbol, v, (size_t)(colon - v));
  r->symbol[colon - v] = '\0';
  r->nth = atoi(colon + 1);
  const char *ms = strchr(colon + 1, ':');
  if (ms) r->ms = atoi(ms + 1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Whether the calling stack passes through the symbol. */
static int called_through(const char *name) {
  void *frames[64];
  int n = backtrace(frames, 64);
  for (int i = 1; i < n; i++) {
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_sname && strcmp(info.dli_sname, name) == 0) return 1;
  }
  return 0;
}

/* Whether this start is the rule's one; told either way. Under mu. */
static int meets(struct rule *r, const char *what) {
  if (r->nth <= 0 || r->done || !called_through(r->symbol)) return 0;
  ++r->seen;
  if (r->seen != r->nth) {
    fprintf(stderr, "bmrefuse: thread start %d through %s let through\n", r->seen, r->symbol);
    return 0;
  }
  r->done = 1;
  fprintf(stderr, "bmrefuse: thread start %d through %s %s at %.3f\n", r->seen, r->symbol, what, now());
  return 1;
}

struct late {
  void *(*start)(void *);
  void *arg;
  int ms;
};

static void *start_late(void *p) {
  struct late l = *(struct late *)p;
  free(p);
  struct timespec left = {l.ms / 1000, (long)(l.ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  fprintf(stderr, "bmrefuse: the delayed thread runs at %.3f\n", now());
  return l.start(l.arg);
}

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static create_fn system_create;
  if (!system_create) system_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  pthread_mutex_lock(&mu);
  if (!read_yet) {
    read_yet = 1;
    read_rule(&refuse);
    read_rule(&delay);
  }
  const int refused = meets(&refuse, "refused");
  const int late = !refused && meets(&delay, "delayed");
  const int ms = delay.ms;
  pthread_mutex_unlock(&mu);
  if (refused) return EAGAIN;
  if (late) {
    struct late *l = malloc(sizeof *l);
    if (!l) return EAGAIN;
    *l = (struct late){start, arg, ms};
    int r = system_create(t, attr, start_late, l);
    if (r != 0) free(l);
    return r;
  }
  return system_create(t, attr, start, arg);
}
