# METRIVOX_SANITIZERS=address;undefined builds everything instrumented; errors halt the program.
# With "undefined", float-to-integer conversions that overflow are checked too: GCC leaves that
# check out of -fsanitize=undefined, and every such conversion here must be defined.
if(METRIVOX_SANITIZERS)
    set(_metrivox_sanitizer_list ${METRIVOX_SANITIZERS})
    if("undefined" IN_LIST _metrivox_sanitizer_list)
        list(APPEND _metrivox_sanitizer_list float-cast-overflow)
    endif()
    list(JOIN _metrivox_sanitizer_list "," _metrivox_sanitizers)
    target_compile_options(metrivox_settings INTERFACE
        -fsanitize=${_metrivox_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(metrivox_settings INTERFACE -fsanitize=${_metrivox_sanitizers})
endif()
