// Linked into every program of a sanitizer build: its reports go to files in the build's report
// folder (one per process), whatever environment the program was started with, since tests and
// the daemon start some with a clean one. The *_OPTIONS variables still add to or override these.
// Reports are written unsymbolized, at once (scripts/symbolize-report.py names the frames): a
// process symbolizing its own frames in a program of over 1 GB took seconds, was killed at the end
// of its test or deadlocked on the loader's lock, and left a report of one line.
#define REPORTS VELK_SANITIZER_REPORTS

__attribute__((used, visibility("default"))) const char* __asan_default_options(void) {
    // A smaller quarantine than the default 256 MB keeps a cluster test's daemons, as many tests
    // at once as there are cores, within the machine's memory; a use after free is still caught
    // while the freed block waits in it.
    return "log_path=" REPORTS "/asan:detect_leaks=1:quarantine_size_mb=64:symbolize=0";
}
__attribute__((used, visibility("default"))) const char* __ubsan_default_options(void) {
    return "log_path=" REPORTS "/ubsan:print_stacktrace=1:symbolize=0";
}
__attribute__((used, visibility("default"))) const char* __lsan_default_options(void) {
    return "log_path=" REPORTS "/lsan:symbolize=0";
}
__attribute__((used, visibility("default"))) const char* __tsan_default_options(void) {
    return "log_path=" REPORTS "/tsan";
}
