/*
 * A complete host in C against include/wexaclient/host.h alone. It loads
 * the plug-in, answers the engine's question for the user's profile, signs
 * the user in, posts a notification and waits for its acknowledgement,
 * fetches it back, signs the user out, and stops the engine: ShuttingDown,
 * then finalize.
 *
 *   cc -std=c11 -Iinclude examples/minimal_host.c -ldl -pthread -o minimal_host
 *   ./minimal_host build/lib/libwexaclient.so
 *
 * It prints one line per step; log lines of level 40 and above (failed
 * operations, resource and parsing errors) go to stderr. It learns where
 * the session stands from the engine's "zamp.notifications.SessionState"
 * messages to K4Container_BL, never from log text. Exit status 0 when every
 * step worked, 1 when one did not, 2 when the plug-in cannot be loaded.
 *
 * The engine keeps the user's store under $WEXA_DATA_DIR (on Linux also
 * $XDG_DATA_HOME, else ~/.local/share; on Windows the local application-data
 * folder): point WEXA_DATA_DIR at a folder of its own to keep this away from
 * a real user's store.
 *
 * On Windows (scripts/build-windows builds it, with the pthreads of
 * mingw-w64 linked in): minimal_host.exe wexaclient.dll
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_cond_timedwait */

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "wexaclient/host.h"

typedef int32_t (WEXACLIENT_CALL *InitializeFn)(const char16_t*, const HostInitRecord*);
typedef const char16_t* (WEXACLIENT_CALL *ProcessMessageFn)(const HostMessageRecord*, ReleaseTextFn*);
typedef int32_t (WEXACLIENT_CALL *FinalizeFn)(const char16_t*);

#if defined(_WIN32)
static void* openPlugin(const char* path) { return (void*)LoadLibraryA(path); }
static void* entry(void* plugin, const char* name) { return (void*)GetProcAddress((HMODULE)plugin, name); }
static void reportOpenFailure(void) { fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError()); }
#else
static void* openPlugin(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* entry(void* plugin, const char* name) { return dlsym(plugin, name); }
static void reportOpenFailure(void) { fprintf(stderr, "%s\n", dlerror()); }
#endif

static ProcessMessageFn processMessage_;

/* How long the host waits for a message of the engine's worker thread. */
enum { kWaitSeconds = 10 };

/* ---- text: the boundary is UTF-16; this host speaks ASCII ---- */

/* A zero-terminated UTF-16 copy of ASCII text; the caller frees it. */
static char16_t* wide(const char* ascii) {
  const size_t n = strlen(ascii);
  char16_t* out = malloc((n + 1) * sizeof *out);
  if (out == NULL) abort();
  for (size_t i = 0; i <= n; ++i) out[i] = (char16_t)(unsigned char)ascii[i];
  return out;
}

/* A zero-terminated narrow copy of UTF-16 text (characters beyond ASCII
 * become '?'); the caller frees it. Null gives the empty text. */
static char* narrow(const char16_t* text) {
  size_t n = 0;
  while (text != NULL && text[n] != 0) ++n;
  char* out = malloc(n + 1);
  if (out == NULL) abort();
  for (size_t i = 0; i < n; ++i) out[i] = text[i] < 0x80 ? (char)text[i] : '?';
  out[n] = 0;
  return out;
}

/* The text of the first <tag>...</tag> in xml, into out (cut to size). */
static int element(const char* xml, const char* tag, char* out, size_t size) {
  char open[64], close[64];
  snprintf(open, sizeof open, "<%s>", tag);
  snprintf(close, sizeof close, "</%s>", tag);
  const char* start = strstr(xml, open);
  if (start == NULL) return 0;
  start += strlen(open);
  const char* end = strstr(start, close);
  if (end == NULL) return 0;
  size_t n = (size_t)(end - start);
  if (n >= size) n = size - 1;
  memcpy(out, start, n);
  out[n] = 0;
  return 1;
}

/* ---- the log callback ---- */

/* The engine's formats use %s (a const char16_t* text), %d (int32_t), %x
 * (uint32_t), %llu (unsigned long long) and %% only; see host.h. */
static void onLog(int32_t level, const char16_t* module, const char16_t* component, const char16_t* reserved1,
                  const char16_t* reserved2, const char16_t* format, ...) {
  (void)reserved1;
  (void)reserved2;
  if (level < 40) return;
  va_list ap;
  va_start(ap, format);
  char* m = narrow(module);
  char* c = narrow(component);
  fprintf(stderr, "log %d %s %s: ", (int)level, m, c);
  free(m);
  free(c);
  for (const char16_t* p = format; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      char* s = narrow(va_arg(ap, const char16_t*));
      fputs(s, stderr);
      free(s);
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      fprintf(stderr, "%d", (int)va_arg(ap, int32_t));
      ++p;
    } else if (p[0] == '%' && p[1] == 'x') {
      fprintf(stderr, "%x", (unsigned)va_arg(ap, uint32_t));
      ++p;
    } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'l' && p[3] == 'u') {
      fprintf(stderr, "%llu", va_arg(ap, unsigned long long));
      p += 3;
    } else if (p[0] == '%' && p[1] == '%') {
      fputc('%', stderr);
      ++p;
    } else {
      fputc(*p < 0x80 ? (int)*p : '?', stderr);
    }
  }
  fputc('\n', stderr);
  va_end(ap);
}

/* ---- the send callback: the engine's messages, from any of its threads ---- */

/* The user the container knows, as the container's business-logic
 * component would answer for it. */
static const char kProfile[] =
    "<profileData><Name>Ada Lovelace</Name><Email>ada@example.com</Email><UserID>u-1815</UserID>"
    "<AccessToken>token-1815</AccessToken><RVXGuid>{0F4E5D2A-1815-4000-8000-000000000001}</RVXGuid></profileData>";
static char16_t* profileReply;

/* The messages the engine sent, newest last, for the steps that wait. */
enum { kMaxMessages = 256 };
static struct Sent {
  char* name;
  char* data;
} sent[kMaxMessages];
static int sentCount;
static pthread_mutex_t sentLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sentArrived = PTHREAD_COND_INITIALIZER;

static const char16_t* onSend(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  /* The engine set the slot to null; a constant reply leaves it so. */
  (void)releaseSlot;
  char* name = narrow(record->name);
  char* target = narrow(record->targetName);
  const int profile = strcmp(target, "K4Container_BL") == 0 && strcmp(name, "GetUserProfileXml") == 0;
  free(target);
  if (profile) {
    free(name);
    return profileReply;
  }
  pthread_mutex_lock(&sentLock);
  if (sentCount < kMaxMessages) {
    sent[sentCount].name = name;
    sent[sentCount].data = narrow(record->data);
    ++sentCount;
  } else {
    free(name);
  }
  pthread_cond_broadcast(&sentArrived);
  pthread_mutex_unlock(&sentLock);
  return NULL; /* the empty reply */
}

/* Waits until the engine has sent a message named `name` at or after
 * index `from`; copies its data into out. 0 after kWaitSeconds. */
static int waitFor(const char* name, int from, char* out, size_t size) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kWaitSeconds;
  int found = 0;
  pthread_mutex_lock(&sentLock);
  for (;;) {
    for (int i = from; i < sentCount && !found; ++i) {
      if (strcmp(sent[i].name, name) == 0) {
        snprintf(out, size, "%s", sent[i].data);
        found = 1;
      }
    }
    if (found || pthread_cond_timedwait(&sentArrived, &sentLock, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&sentLock);
  return found;
}

static int mark(void) {
  pthread_mutex_lock(&sentLock);
  const int n = sentCount;
  pthread_mutex_unlock(&sentLock);
  return n;
}

/* ---- delivering messages ---- */

/* The id the container's own messages (its events) come from. The
 * arguments document names it in hostSenderIds, so that the engine takes
 * container events from the container alone. */
static const char kContainer[] = "K4Container";

/* Delivers one message from applet `from` and returns the reply as narrow
 * text, releasing an owned reply. */
static char* deliver(const char* from, const char* name, const char* data) {
  char16_t* texts[5] = {wide("Applet"), wide(""), wide(from), wide(name), wide(data)};
  HostMessageRecord record;
  memset(&record, 0, sizeof record);
  record.version = 3;
  record.targetType = texts[0];
  record.targetName = record.targetVersion = record.targetInstanceId = texts[1];
  record.sourceId = texts[2];
  record.sourceVersion = record.sourceInstanceId = record.extra = texts[1];
  record.name = texts[3];
  record.data = texts[4];
  record.flagB = 1;

  ReleaseTextFn release = NULL;
  const char16_t* reply = processMessage_(&record, &release);
  char* text = narrow(reply);
  if (release != NULL) release(reply); /* an owned reply: given back exactly once */
  for (int i = 0; i < 5; ++i) free(texts[i]);
  return text;
}

/* Delivers a container event and prints its answer; 1 for "Success". */
static int event(const char* name) {
  char* reply = deliver(kContainer, name, "");
  printf("%s %s\n", name, reply);
  const int ok = strcmp(reply, "Success") == 0;
  free(reply);
  return ok;
}

static int fail(const char* what) {
  printf("failed: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
    return 2;
  }
  void* plugin = openPlugin(argv[1]);
  if (plugin == NULL) {
    reportOpenFailure();
    return 2;
  }
  InitializeFn initialize_ = (InitializeFn)entry(plugin, "initialize");
  processMessage_ = (ProcessMessageFn)entry(plugin, "processMessage");
  FinalizeFn finalize_ = (FinalizeFn)entry(plugin, "finalize");
  if (initialize_ == NULL || processMessage_ == NULL || finalize_ == NULL) {
    fprintf(stderr, "%s: not the WexaClient plug-in\n", argv[1]);
    return 2;
  }
  profileReply = wide(kProfile);

  /* 1. Start: the callbacks and the arguments document, which names the
   * sender of the container's events. */
  HostInitRecord init = {0, onSend, onLog, 0, 0};
  char16_t* arguments = wide(
      "<CommandLineArguments><appletID>WexaClient</appletID><appletVersion>1.0</appletVersion>"
      "<appletInstanceID>1</appletInstanceID><appletDIR>.</appletDIR><isHighDPI>0</isHighDPI>"
      "<hostSenderIds>K4Container</hostSenderIds></CommandLineArguments>");
  printf("initialize %d\n", (int)initialize_(arguments, &init));
  free(arguments);

  /* 2. Sign-in: the engine asks for the profile (onSend answers it), opens
   * the user's store, and then tells the container where the session
   * stands: <session-state><state>signed-in</state></session-state>, or
   * "sign-in-failed" with a <reason>. */
  char data[4096];
  int from = mark();
  if (!event("StartUp") || !event("SignInComplete")) return fail("a container event");
  char state[64], reason[64];
  if (!waitFor("zamp.notifications.SessionState", from, data, sizeof data) ||
      !element(data, "state", state, sizeof state)) {
    return fail("no word of the sign-in");
  }
  if (strcmp(state, "signed-in") != 0) {
    if (!element(data, "reason", reason, sizeof reason)) snprintf(reason, sizeof reason, "?");
    printf("sign-in failed: %s\n", reason);
    return 1;
  }
  printf("signed in\n");

  /* 3. A post; the acknowledgement goes to the ack-namespace, sent to the
   * posting applet under that name. */
  from = mark();
  free(deliver("com.example.minimal", "zamp.notifications",
               "<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
               "<payload>Hello from C</payload></notification><additional-info>"
               "<request-context>post-1</request-context><ack-namespace>com.example.minimal.Acks</ack-namespace>"
               "</additional-info></NEMessage>"));
  char id[64];
  if (!waitFor("com.example.minimal.Acks", from, data, sizeof data) || !element(data, "notification-id", id, sizeof id)) {
    return fail("no acknowledgement");
  }
  printf("posted %s\n", id);

  /* 4. A fetch by time, newest first; the list goes to the requestor
   * namespace. */
  from = mark();
  free(deliver("com.example.minimal", "zamp.notifications",
               "<NEMessage action=\"GetDataByTime\"><requestor-namespace>com.example.minimal.Inbox"
               "</requestor-namespace><notifications-count-limit>1</notifications-count-limit></NEMessage>"));
  char payload[256], fetched[64];
  if (!waitFor("com.example.minimal.Inbox", from, data, sizeof data) ||
      !element(data, "notification-id", fetched, sizeof fetched) || !element(data, "payload", payload, sizeof payload)) {
    return fail("no notification list");
  }
  printf("fetched %s: %s\n", strcmp(fetched, id) == 0 ? "the posted notification" : fetched, payload);

  /* 5. Sign-out: the engine closes the user's store and says so. */
  from = mark();
  if (!event("SignOutComplete")) return fail("SignOutComplete");
  if (!waitFor("zamp.notifications.SessionState", from, data, sizeof data) ||
      !element(data, "state", state, sizeof state) || strcmp(state, "signed-out") != 0) {
    return fail("no word of the sign-out");
  }
  printf("signed out\n");

  /* 6. Stop: ShuttingDown returns once the worker thread has ended. */
  if (!event("ShuttingDown")) return fail("ShuttingDown");
  char16_t* bye = wide("bye");
  printf("finalize %d\n", (int)finalize_(bye));
  free(bye);

  free(profileReply);
  for (int i = 0; i < sentCount; ++i) {
    free(sent[i].name);
    free(sent[i].data);
  }
  return 0;
}
