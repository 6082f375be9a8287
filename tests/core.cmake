add_executable(unit_tests
    test_fft.cpp
    test_timer.cpp
    test_metrivox.cpp)
target_link_libraries(unit_tests PRIVATE metrivox_core test_support GTest::gtest GTest::gtest_main
    metrivox_settings)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)
