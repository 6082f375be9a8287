# osc_tests: OSC output, received by real liblo servers on loopback.
add_executable(osc_tests
    test_osc.cpp)
target_link_libraries(osc_tests PRIVATE metrivox_outputs PkgConfig::LIBLO test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(osc_tests DISCOVERY_TIMEOUT 60)
