/* Preloaded into a benchmark worker so that the process believes its C
 * library predates 2.28, which sends launches down the fork-and-exec path. */
const char *gnu_get_libc_version(void) { return "2.23"; }
