# SPDX-License-Identifier: MIT
# bash completion for velm-metrivox: the commands, each command's options, and the values some
# options take (OSC presets, capture devices, audio files).

_velm_metrivox()
{
    local cur prev words cword
    # HOST:PORT stays one word (bash splits words at colons).
    _init_completion -n : || return

    local live="--fps --min --max --seconds --json --silence-threshold --engine -v --verbose --osc
        --osc-prefix --osc-in --offset --link --midi-clock --midi-connect --web --config --no-config
        -h --help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
        listen | demo | devices | analyze)
            command=${words[i]}
            break
            ;;
        esac
    done

    case "$prev" in
    --fps | --min | --max | --seconds | --silence-threshold | --bpm | --jobs | --osc-prefix | \
        --osc-in | --offset | --midi-connect | --web)
        return
        ;;
    --engine)
        COMPREPLY=($(compgen -W "detector tracker" -- "$cur"))
        return
        ;;
    --config)
        _filedir toml
        return
        ;;
    --osc)
        if [[ $cur == */* ]]; then
            COMPREPLY=($(compgen -P "${cur%%/*}/" -W "generic resolume chromatik" -- "${cur#*/}"))
        else
            COMPREPLY=($(compgen -W "127.0.0.1:7000/resolume 127.0.0.1:3030/chromatik
                127.0.0.1:9000/generic" -- "$cur"))
        fi
        __ltrim_colon_completions "$cur"
        return
        ;;
    --device)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(velm-metrivox devices 2>/dev/null |
            sed -n 's/^[0-9][0-9]*: //p')" -- "$cur"))
        return
        ;;
    --plot)
        _filedir svg
        return
        ;;
    esac

    case "$command" in
    "")
        COMPREPLY=($(compgen -W "listen demo devices analyze $live --device --demo-if-no-input
            --wait --help-all --version" -- "$cur"))
        ;;
    listen)
        COMPREPLY=($(compgen -W "$live --device --demo-if-no-input --wait" -- "$cur"))
        ;;
    demo)
        COMPREPLY=($(compgen -W "$live --bpm" -- "$cur"))
        ;;
    devices)
        COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
        ;;
    analyze)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--fps --min --max --json --trace --events --plot --force --jobs
                --silence-threshold --engine -h --help" -- "$cur"))
        else
            _filedir '@(wav|WAV|aif|aiff|AIFF|flac|FLAC|ogg|OGG|oga|opus|mp3|MP3|caf|w64|au)'
        fi
        ;;
    esac
} && complete -F _velm_metrivox velm-metrivox
