# bash completion for wexa-host
_wexa_host() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --log-level|--level)
      COMPREPLY=($(compgen -W "10 20 30 40 50 60" -- "$cur"))
      return ;;
    --data-dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --plugin)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--log-level --level --quiet --full --data-dir --keep-data --plugin --help --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '!*.scn' -- "$cur") $(compgen -d -- "$cur"))
  fi
}
complete -F _wexa_host wexa-host
