# decode_tests: audio file decoding for analysis, on files the tests write with libsndfile.
add_executable(decode_tests
    test_decode.cpp
    support/BareDecode.h support/BareDecode.cpp)
target_link_libraries(decode_tests PRIVATE metrivox_decode PkgConfig::SNDFILE PkgConfig::SOXR
    test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(decode_tests DISCOVERY_TIMEOUT 60)
