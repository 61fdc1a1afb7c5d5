// A fault for the tests that kill a program at a chosen step, loaded with
// LD_PRELOAD: CORVANE_KILL_AT="<call>:<name>:<n>" ends the process with
// SIGKILL as it makes the n-th call of <call> ("unlink": unlink, unlinkat,
// remove, rmdir; "rename": rename, renameat, renameat2, by the new name)
// on a file whose last path component is <name>, before the call happens.
// Nothing else is changed: every call goes on to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int seen;

static const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void watch(const char* call, const char* path) {
  const char* wanted = getenv("CORVANE_KILL_AT");
  if (!wanted || !path) return;
  char want_call[16], want_name[256];
  int nth = 0;
  if (sscanf(wanted, "%15[^:]:%255[^:]:%d", want_call, want_name, &nth) != 3 || nth < 1) return;
  if (strcmp(call, want_call) != 0 || strcmp(last_component(path), want_name) != 0) return;
  if (atomic_fetch_add(&seen, 1) + 1 == nth) kill(getpid(), SIGKILL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int unlink(const char* path) {
  watch("unlink", path);
  return NEXT(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  watch("unlink", path);
  return NEXT(unlinkat)(dir, path, flags);
}

int remove(const char* path) {
  watch("unlink", path);
  return NEXT(remove)(path);
}

int rmdir(const char* path) {
  watch("unlink", path);
  return NEXT(rmdir)(path);
}

int rename(const char* from, const char* to) {
  watch("rename", to);
  return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  watch("rename", to);
  return NEXT(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  watch("rename", to);
  return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}
