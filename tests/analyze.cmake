# analyze_tests: file analysis on virtual time, its reports, its worker processes and the
# subcommand, on files the tests write with libsndfile.
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
add_executable(analyze_tests
    test_analyze_files.h
    test_analyze.cpp
    test_analyze_trace.cpp
    test_analyze_golden.cpp
    test_analyze_report.cpp
    test_analyze_workers.cpp)
target_link_libraries(analyze_tests PRIVATE metrivox_analyze PkgConfig::SNDFILE test_support
    nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(analyze_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
