# bash completion for oxel                                  -*- shell-script -*-

# The flags a command accepts.
_oxel_flags() {
  case $1 in
    upload) echo "--batch --jobs --mime-type --tag --dry-run --skip-recorded --strict --json --aud --domain --server --user --retry --idle-timeout --max-wait --verbose --help" ;;
    cid) echo "--batch --json --verbose --help" ;;
    pin) echo "--jobs --json --wait --aud --domain --server --user --retry --idle-timeout --max-wait --verbose --help" ;;
    delete) echo "--json --aud --domain --server --user --retry --idle-timeout --max-wait --verbose --help" ;;
    init) echo "--key-file --help" ;;
  esac
}

# A flag's name without its one or two dashes and without any "=value".
_oxel_flag_name() {
  local name=${1%%=*}
  name=${name#-}
  echo "${name#-}"
}

_oxel_takes_value() {
  case $1:$2 in
    upload:batch | upload:jobs | upload:mime-type | upload:tag | upload:skip-recorded) return 0 ;;
    cid:batch | init:key-file) return 0 ;;
    upload:aud | upload:domain | upload:server | upload:user) return 0 ;;
    pin:aud | pin:domain | pin:server | pin:user | pin:jobs) return 0 ;;
    delete:aud | delete:domain | delete:server | delete:user) return 0 ;;
    upload:retry | upload:idle-timeout | pin:retry | pin:idle-timeout | delete:retry | delete:idle-timeout) return 0 ;;
    upload:max-wait | pin:max-wait | delete:max-wait) return 0 ;;
  esac
  return 1
}

_oxel_files() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
}

# Reads the words before the cursor the way oxel's flag parser does: flags
# until "--" or the first argument that is not a flag, a flag's value either
# after "=" or as the next word. Sets _oxel_pending (the name of the flag
# whose value is being typed), _oxel_flags_done and _oxel_batch.
_oxel_scan() {
  local command=$1 i=2 word name
  _oxel_pending="" _oxel_flags_done=0 _oxel_batch=0
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    if [[ -n $_oxel_pending ]]; then
      [[ $word == "=" ]] || _oxel_pending=""
    elif ((_oxel_flags_done)); then
      :
    elif [[ $word == -- ]]; then
      _oxel_flags_done=1
    elif [[ $word == -?* ]]; then
      name=$(_oxel_flag_name "$word")
      if [[ $name == batch ]]; then _oxel_batch=1; fi
      if _oxel_takes_value "$command" "$name" && [[ $word != *=* ]]; then
        _oxel_pending=$name
      fi
    else
      _oxel_flags_done=1
    fi
    ((i++))
  done
}

_oxel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "upload cid pin delete init help version --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]} _oxel_pending _oxel_flags_done _oxel_batch
  _oxel_scan "$command"
  [[ $cur == "=" ]] && cur=""
  if [[ -n $_oxel_pending ]]; then
    if [[ $_oxel_pending == batch || $_oxel_pending == skip-recorded || $_oxel_pending == key-file ]]; then
      _oxel_files "$cur"
    fi
    return 0
  fi
  # After the first argument every word is another argument (files to
  # upload or pin), never a flag.
  if [[ $cur == -* ]] && ((!_oxel_flags_done)); then
    COMPREPLY=($(compgen -W "$(_oxel_flags "$command")" -- "$cur"))
    return 0
  fi
  case $command in
    upload) if ((!_oxel_batch)); then _oxel_files "$cur"; fi ;;
    pin) _oxel_files "$cur" ;;
    cid) if ((!_oxel_batch)); then _oxel_files "$cur"; fi ;;
  esac
  return 0
}

complete -F _oxel oxel
