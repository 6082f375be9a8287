# rhythm_tests: the rhythm layer on audio built in code (click trains, tones, noise, the groove).
# Its vectorised paths are checked against plain ones in the same run, not against digests: the
# onset values pass through FFTW, whose codelets depend on the processor.
add_executable(rhythm_tests
    test_rhythm.cpp
    test_bar.cpp)
target_link_libraries(rhythm_tests PRIVATE metrivox_rhythm audio_seam test_support GTest::gtest
    GTest::gtest_main metrivox_settings)
target_include_directories(rhythm_tests PRIVATE
    $<TARGET_PROPERTY:metrivox_core,INTERFACE_INCLUDE_DIRECTORIES>)
gtest_discover_tests(rhythm_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
