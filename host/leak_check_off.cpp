// Linked into the file programs in sanitizer builds only. FAUST's offline architecture allocates
// its command-line parser and the tail buffer in main() and leaves them to the end of the
// process, which LeakSanitizer would report on every run; the processing class allocates
// nothing. Address and undefined-behaviour checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }
