# sync_tests: the beat clock on virtual time.
add_executable(sync_tests
    test_beat_clock.cpp)
target_link_libraries(sync_tests PRIVATE metrivox_told test_support GTest::gtest GTest::gtest_main
    metrivox_settings)
gtest_discover_tests(sync_tests DISCOVERY_TIMEOUT 60)
