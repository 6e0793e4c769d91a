/* Preloaded into a process under test (POSIX only), to reach one exact step of a multi-file
 * commit from outside the program, which carries no test branches of its own. A rename onto a
 * path that ends with VARNEL_TEST_STOP_AT stops the process with SIGSTOP, before the rename or
 * after it as VARNEL_TEST_STOP_WHEN ("before", "after") says; the test then kills it with a
 * real signal. The first rename onto a path that ends with VARNEL_TEST_FAIL_AT fails with EIO
 * instead. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int ends_with(const char* text, const char* suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  return m > 0 && n >= m && strcmp(text + n - m, suffix) == 0;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  static int failed;
  if (!real)
    real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");

  const char* fail = getenv("VARNEL_TEST_FAIL_AT");
  if (fail && ends_with(to, fail) && !__atomic_exchange_n(&failed, 1, __ATOMIC_SEQ_CST)) {
    errno = EIO;
    return -1;
  }
  const char* stop = getenv("VARNEL_TEST_STOP_AT");
  const char* when = getenv("VARNEL_TEST_STOP_WHEN");
  const int match = stop && ends_with(to, stop);
  const int after = when && strcmp(when, "after") == 0;
  if (match && !after)
    raise(SIGSTOP);
  const int result = real(from, to);
  if (match && after)
    raise(SIGSTOP);
  return result;
}
