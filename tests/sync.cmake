# sync_tests: the beat clock on virtual time, and the MIDI clock's frame map and schedule on
# made-up cycles.
add_executable(sync_tests
    test_beat_clock.cpp
    test_frame_map.cpp
    test_midi_schedule.cpp)
target_link_libraries(sync_tests PRIVATE metrivox_outputs metrivox_told test_support GTest::gtest GTest::gtest_main
    metrivox_settings)
gtest_discover_tests(sync_tests DISCOVERY_TIMEOUT 60)

# link_tests: the Link output against a second peer in the test, the demo with --link against that
# peer and against Debian's LinkHut, all inside a network namespace of the program's own (it
# re-executes itself under unshare; the tests skip where none can be made).
if(METRIVOX_WITH_LINK)
    find_package(AbletonLink CONFIG REQUIRED)
    add_executable(link_tests
        support/NetNamespace.h support/NetNamespace.cpp
        support/PulseServer.h support/PulseServer.cpp
        support/JackServer.h support/JackServer.cpp
        test_link.cpp)
    target_compile_definitions(link_tests PRIVATE
        VELM_METRIVOX_PROGRAM="$<TARGET_FILE:velm-metrivox>")
    add_dependencies(link_tests velm-metrivox)
    target_link_libraries(link_tests PRIVATE metrivox_outputs Ableton::Link PkgConfig::JACK
        nlohmann_json::nlohmann_json test_support GTest::gtest metrivox_settings)
    gtest_discover_tests(link_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
endif()

# midi_clock_tests: the MIDI clock against a private JACK server (jackd -d dummy), a receiver client
# of the test's own and jackd2's jack_midi_dump, and the demo with --midi-connect. Real time, to the
# frame: each runs alone, so that no other test's load moves its clocks (Link's the same way).
add_executable(midi_clock_tests
    support/PulseServer.h support/PulseServer.cpp
    support/JackServer.h support/JackServer.cpp
    test_midi_clock.cpp)
target_compile_definitions(midi_clock_tests PRIVATE
    VELM_METRIVOX_PROGRAM="$<TARGET_FILE:velm-metrivox>")
add_dependencies(midi_clock_tests velm-metrivox)
target_link_libraries(midi_clock_tests PRIVATE metrivox_outputs PkgConfig::JACK test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(midi_clock_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
