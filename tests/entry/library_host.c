/* A host process that loads the agent library with dlopen and drives it the
 * way an embedding program would. One scenario per run, because the agent
 * starts at most once per process:
 *
 *   library_host LIBRARY stop        start on a thread, stop from another
 *   library_host LIBRARY sigterm     SIGTERM to the host during the run
 *   library_host LIBRARY null        NULL payload
 *   library_host LIBRARY malformed   payload that is not JSON
 *   library_host LIBRARY stop-first  stop before the start
 *
 * The agent's log (our stderr) is read back through a pipe to know when the
 * agent is in its main loop and what it said. Exit status 0 means every
 * check held; failures are printed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int32_t (*start_fn)(const char*);
typedef int32_t (*stop_fn)(void);

static start_fn start_agent;
static stop_fn stop_agent;
static int failures;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stdout, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

/* ---- the agent's log, captured ---- */
static pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;
static char log_text[1 << 20];
static size_t log_len;
static int real_stderr = -1;

static void* log_reader(void* arg) {
  int fd = *(int*)arg;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NULL;
    (void)!write(real_stderr, buf, (size_t)n);
    pthread_mutex_lock(&log_mu);
    if (log_len + (size_t)n < sizeof log_text) {
      memcpy(log_text + log_len, buf, (size_t)n);
      log_len += (size_t)n;
      log_text[log_len] = '\0';
    }
    pthread_mutex_unlock(&log_mu);
  }
}

static void capture_stderr(void) {
  static int fds[2];
  static pthread_t reader;
  if (pipe(fds) != 0) abort();
  real_stderr = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  pthread_create(&reader, NULL, log_reader, &fds[0]);
  pthread_detach(reader);
}

static int log_count(const char* needle) {
  int count = 0;
  pthread_mutex_lock(&log_mu);
  for (const char* p = log_text; (p = strstr(p, needle)) != NULL; p += strlen(needle)) count++;
  pthread_mutex_unlock(&log_mu);
  return count;
}

/* Waits up to 20 s for `needle` to appear in the log. */
static int wait_for_log(const char* needle) {
  for (int i = 0; i < 2000; i++) {
    if (log_count(needle) > 0) return 1;
    usleep(10000);
  }
  fprintf(stdout, "timed out waiting for log line: %s\n", needle);
  return 0;
}

/* ---- the host's own SIGTERM handling ---- */
static atomic_int host_sigterms;
static void host_on_sigterm(int signo) {
  (void)signo;
  atomic_fetch_add(&host_sigterms, 1);
}

static void install_host_handler(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = host_on_sigterm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
}

static int thread_count(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  int threads = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  fclose(status);
  return threads;
}

static int host_handler_installed(void) {
  struct sigaction now;
  sigaction(SIGTERM, NULL, &now);
  return now.sa_handler == host_on_sigterm;
}

/* ---- the start call on a thread of its own ---- */
struct start_call {
  const char* payload;
  atomic_int done;
  int32_t result;
};

static void* run_start(void* arg) {
  struct start_call* call = arg;
  call->result = start_agent(call->payload);
  atomic_store(&call->done, 1);
  return NULL;
}

static int wait_done(struct start_call* call) {
  for (int i = 0; i < 2000; i++) {
    if (atomic_load(&call->done)) return 1;
    usleep(10000);
  }
  fprintf(stdout, "timed out waiting for StartVorlixAgent to return\n");
  return 0;
}

static void* run_stop(void* arg) {
  (void)arg;
  CHECK(stop_agent() == 0);
  return NULL;
}

static const char* in_main_loop = "Monitoring Interfaces:";

static void (*disposition(int signo))(int) {
  struct sigaction now;
  sigaction(signo, NULL, &now);
  return now.sa_handler;
}

static void start_and_stop(const char* payload) {
  struct start_call call = {payload, 0, -1};
  pthread_t starter, stopper;
  pthread_create(&starter, NULL, run_start, &call);
  CHECK(wait_for_log(in_main_loop));
  /* Only the program takes these over; the host's stay as they are. */
  CHECK(disposition(SIGPIPE) == SIG_DFL);
  CHECK(disposition(SIGHUP) == SIG_DFL);
  pthread_create(&stopper, NULL, run_stop, NULL);
  pthread_join(stopper, NULL);
  CHECK(wait_done(&call));
  pthread_join(starter, NULL);
  CHECK(call.result == 0);
}

static void check_refused_restart(void) {
  const char* refused = "vorlix-agent: StartVorlixAgent called more than once, ignoring";
  CHECK(start_agent("{}") == 1);
  CHECK(wait_for_log(refused));
  CHECK(log_count(refused) == 1);
  CHECK(stop_agent() == 0);
  CHECK(stop_agent() == 0);
}

static void check_host_handler_back(void) {
  CHECK(host_handler_installed());
  int before = atomic_load(&host_sigterms);
  raise(SIGTERM);
  CHECK(atomic_load(&host_sigterms) == before + 1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY SCENARIO\n", argv[0]);
    return 2;
  }
  const char* scenario = argv[2];
  /* Nothing may leave the machine (documentation addresses instead of public
   * echo services), and the machine's /etc/motd is not the test's to change. */
  setenv("AGENT_CUSTOM_IPV4", "192.0.2.1", 1);
  setenv("AGENT_CUSTOM_IPV6", "2001:db8::1", 1);
  setenv("AGENT_DISABLE_WEB_SSH", "1", 1);
  install_host_handler();
  capture_stderr();
  /* The agent must not depend on what the test runner's environment says. */
  unsetenv("AGENT_CONFIG_FILE");
  unsetenv("AGENT_AUTO_DISCOVERY_KEY");

  int threads_before = thread_count();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stdout, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* POSIX's way to take a function from dlsym without an object-to-function cast. */
  *(void**)(&start_agent) = dlsym(library, "StartVorlixAgent");
  *(void**)(&stop_agent) = dlsym(library, "StopVorlixAgent");
  if (start_agent == NULL || stop_agent == NULL) {
    fprintf(stdout, "missing export\n");
    return 1;
  }
  /* Loading the library must leave the host's signals and threads alone. */
  CHECK(host_handler_installed());
  CHECK(thread_count() == threads_before);

  if (strcmp(scenario, "stop") == 0) {
    start_and_stop(
        "{\"endpoint\":\"http://127.0.0.1:9\",\"token\":\"secret-token\","
        "\"interval\":1.5,\"disable_web_ssh\":true}");
    CHECK(getenv("AGENT_INTERVAL") && strcmp(getenv("AGENT_INTERVAL"), "1.5") == 0);
    CHECK(getenv("AGENT_DISABLE_WEB_SSH") && strcmp(getenv("AGENT_DISABLE_WEB_SSH"), "true") == 0);
    CHECK(getenv("AGENT_DISABLE_AUTO_UPDATE") &&
          strcmp(getenv("AGENT_DISABLE_AUTO_UPDATE"), "true") == 0);
    CHECK(wait_for_log("shutdown requested (code 0)"));
    check_refused_restart();
    check_host_handler_back();
  } else if (strcmp(scenario, "sigterm") == 0) {
    struct start_call call = {"{\"endpoint\":\"http://127.0.0.1:9\"}", 0, -1};
    pthread_t starter;
    pthread_create(&starter, NULL, run_start, &call);
    CHECK(wait_for_log(in_main_loop));
    kill(getpid(), SIGTERM);
    CHECK(wait_done(&call));
    pthread_join(starter, NULL);
    CHECK(call.result == 0);
    CHECK(wait_for_log("shutting down gracefully..."));
    CHECK(wait_for_log("vorlix-agent: shutdown requested (code 0); stopping agent loop, host "
                    "process keeps running"));
    CHECK(atomic_load(&host_sigterms) == 0); /* the agent had it */
    check_host_handler_back();
  } else if (strcmp(scenario, "null") == 0) {
    start_and_stop(NULL);
    CHECK(log_count("failed to parse payload json") == 0);
    check_refused_restart();
  } else if (strcmp(scenario, "malformed") == 0) {
    start_and_stop("{\"endpoint\": not json");
    CHECK(wait_for_log("vorlix-agent: failed to parse payload json: "));
    check_refused_restart();
  } else if (strcmp(scenario, "stop-first") == 0) {
    CHECK(stop_agent() == 0);
    struct start_call call = {"{}", 0, -1};
    run_start(&call);
    CHECK(call.result == 0);
    CHECK(wait_for_log("Vorlix Agent 1.5.11")); /* set-up still ran */
    check_refused_restart();
  } else {
    fprintf(stdout, "unknown scenario %s\n", scenario);
    return 2;
  }
  /* The process is alive and well enough to report. */
  fprintf(stdout, "%s: %s\n", scenario, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
