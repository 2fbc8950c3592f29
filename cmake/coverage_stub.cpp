// The edge-coverage hooks for the programs of a fuzzing tree that are not fuzz targets: every object
// there calls them, and only the fuzz targets count what they see (cmake/fuzz_coverage_shim.cpp). The
// sanitizer runtime already has weak no-ops for the integer comparisons; these are the rest.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
