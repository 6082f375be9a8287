# SPDX-License-Identifier: MIT
# Sourced by the install tests: what libvelm-metrivox.so.0 exports, and how the program reaches it.
# Each check prints what is wrong on stderr and answers non-zero.

# The library defines exactly two version nodes, VMX_0 (the C API: every function the header
# declares and nothing else) and VELM_METRIVOX_PRIVATE_0 (C++ entry points for the program), and
# every symbol it exports belongs to one of them.
# Usage: check_exports LIBRARY HEADER
check_exports()
{
    local lib=$1 header=$2 versions symbols bad declared exported
    versions=$(readelf -V --wide "$lib" | awk '/^Version definition section/ { on = 1; next }
        /^Version (needs|symbols) section/ { on = 0 } on && / Name: / && !/BASE/ { print $NF }' | sort)
    if [ "$versions" != "$(printf '%s\n' VELM_METRIVOX_PRIVATE_0 VMX_0)" ]; then
        echo "$lib defines the version nodes '$(echo $versions)', not VMX_0 and VELM_METRIVOX_PRIVATE_0" >&2
        return 1
    fi
    # "NAME@@VERSION" for each defined symbol (the nodes themselves are absolute symbols).
    symbols=$(nm -D --defined-only --with-symbol-versions "$lib" | awk '$2 != "A" { print $3 }')
    bad=$(awk -F'@@' '!(($2 == "VMX_0" && $1 ~ /^vmx_[a-z0-9_]+$/) ||
        ($2 == "VELM_METRIVOX_PRIVATE_0" && $1 ~ /^_Z/))' <<<"$symbols" | head -5)
    if [ -n "$bad" ]; then
        echo "$lib exports symbols outside the C API and the private C++ node: $bad" >&2
        return 1
    fi
    # The private node holds the engine's own classes and functions, never a copy of the standard
    # library's, fmt's or another library's code or type information.
    bad=$(awk -F'@@' '$2 == "VELM_METRIVOX_PRIVATE_0" { print $1 }' <<<"$symbols" | c++filt |
        grep -E '^((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?(std::|__gnu_cxx::|__cxxabiv1::|fmt::|nlohmann::|CLI::|toml::)' |
        head -5 || true)
    if [ -n "$bad" ]; then
        echo "$lib exports other code through its private node: $bad" >&2
        return 1
    fi
    declared=$(grep -oE '\bvmx_[a-z0-9_]+[[:space:]]*\(' "$header" | grep -oE 'vmx_[a-z0-9_]+' |
        grep -vE '_fn$' | sort -u)
    exported=$(awk -F'@@' '$2 == "VMX_0" { print $1 }' <<<"$symbols" | sort -u)
    if [ "$declared" != "$exported" ]; then
        echo "the C API node of $lib differs from the header's functions:" \
            "$(diff <(echo "$declared") <(echo "$exported") | grep '^[<>]' | tr '\n' ' ')" >&2
        return 1
    fi
}

# The program loads libvelm-metrivox.so.0 from the directory given (ldd: which is on every user's
# PATH and resolves for the program's own architecture), calls into the private node and, where
# it has a symbol table (it is not stripped), defines none of the node's symbols itself: it holds
# no copy of the engine. (Inline members are the exception: each side compiles its own, weak, as
# every user of a header does.)
# Usage: check_program_links PROGRAM LIBDIR
check_program_links()
{
    local program=$1 libdir=$2 ldd_out found imports copies
    ldd_out=$(ldd "$program") || { echo "ldd cannot list the libraries of $program" >&2; return 1; }
    found=$(awk '$1 == "libvelm-metrivox.so.0" && $2 == "=>" { print $3 }' <<<"$ldd_out")
    if [ -z "$found" ]; then
        echo "$program does not load libvelm-metrivox.so.0; it loads: $(awk '{ print $1 }' <<<"$ldd_out" | tr '\n' ' ')" >&2
        return 1
    fi
    if [ "$(readlink -f "$found")" != "$(readlink -f "$libdir/libvelm-metrivox.so.0")" ]; then
        echo "$program loads $found, not the one in $libdir" >&2
        return 1
    fi
    # (The whole list first: a reader that stops early would end nm by SIGPIPE.)
    imports=$(nm -D --undefined-only --with-symbol-versions "$program")
    if ! grep -q '@VELM_METRIVOX_PRIVATE_0$' <<<"$imports"; then
        echo "$program calls nothing in the library's private node (does it hold a copy of the engine?)" >&2
        return 1
    fi
    copies=$(comm -12 <(nm --defined-only "$program" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ { print $3 }' | sort -u) \
        <(nm -D --defined-only --with-symbol-versions "$libdir/libvelm-metrivox.so.0" |
            awk -F'[ @]+' '$4 == "VELM_METRIVOX_PRIVATE_0" { print $3 }' | sort -u) | c++filt | head -3)
    if [ -n "$copies" ]; then
        echo "$program holds its own copy of the engine: it defines $(echo $copies)" >&2
        return 1
    fi
}
