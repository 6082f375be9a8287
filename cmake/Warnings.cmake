# One INTERFACE target carries the warnings, the floating-point rules and the sanitizers;
# every target links it PRIVATE.
add_library(metrivox_settings INTERFACE)
target_compile_options(metrivox_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wdouble-promotion -Wfloat-conversion -Wnon-virtual-dtor
    # Precision is behaviour: no fused multiply-add, never -ffast-math or -Ofast.
    -ffp-contract=off)
if(METRIVOX_WERROR)
    target_compile_options(metrivox_settings INTERFACE -Werror)
endif()
