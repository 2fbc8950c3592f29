/* For tests only, preloaded into the test host (LD_PRELOAD): refuses one thread start of a GStreamer pad
 * task with EAGAIN, as the system does at its task limit, and lets every other start through.
 *
 * A pad task's thread is started from the thread that starts the task, through the task pool's push;
 * which task it is shows further up the same stack. BM_REFUSE_TASK="SYMBOL:N" refuses the Nth thread
 * start (from 1) whose caller's stack passes through the exported function SYMBOL (for instance
 * gst_base_src_start_complete: a source element's streaming task; gst_task_pool_push: any task). Each
 * start it looks at and the one it refuses are told on standard error ("bmrefuse: ..."). */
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

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int seen;         /* starts through the symbol so far */
static int refused;      /* whether the one start was refused */
static char symbol[128]; /* "" until read */
static int nth = -1;

static void read_setting(void) {
  if (nth >= 0) return;
  nth = 0;
  const char *v = getenv("BM_REFUSE_TASK");
  if (!v) return;
  const char *colon = strrchr(v, ':');
  if (!colon || (size_t)(colon - v) >= sizeof symbol) return;
  memcpy(symbol, v, (size_t)(colon - v));
  symbol[colon - v] = '\0';
  nth = atoi(colon + 1);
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

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static create_fn system_create;
  if (!system_create) system_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  pthread_mutex_lock(&mu);
  read_setting();
  int refuse = 0;
  if (nth > 0 && !refused && called_through(symbol)) {
    ++seen;
    if (seen == nth) {
      refused = 1;
      refuse = 1;
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      fprintf(stderr, "bmrefuse: thread start %d through %s refused at %lld.%03ld\n", seen, symbol,
              (long long)now.tv_sec, now.tv_nsec / 1000000);
    } else {
      fprintf(stderr, "bmrefuse: thread start %d through %s let through\n", seen, symbol);
    }
  }
  pthread_mutex_unlock(&mu);
  if (refuse) return EAGAIN;
  return system_create(t, attr, start, arg);
}
