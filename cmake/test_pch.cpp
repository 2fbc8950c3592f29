// The object that carries the test programs' precompiled header (see bm_test in cmake/modules.cmake).
