# told_tests: what downstream is told, on signals built in code through the real plug-in on
# virtual time, and each of its rules (evidence, coasting, confidence, beats, audio clock) alone.
add_executable(told_tests test_told.cpp test_told_rules.cpp)
target_link_libraries(told_tests PRIVATE metrivox_told test_support GTest::gtest
    GTest::gtest_main metrivox_settings)
gtest_discover_tests(told_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
