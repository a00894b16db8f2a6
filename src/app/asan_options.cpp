// Qt and its plugins keep some allocations until exit; leak reports would turn the orderly exit
// status 0 into a failure. The unit tests keep leak detection.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
