# METRIVOX_SANITIZERS=address;undefined builds everything instrumented; errors halt the program.
if(METRIVOX_SANITIZERS)
    list(JOIN METRIVOX_SANITIZERS "," _metrivox_sanitizers)
    target_compile_options(metrivox_settings INTERFACE
        -fsanitize=${_metrivox_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(metrivox_settings INTERFACE -fsanitize=${_metrivox_sanitizers})
endif()
