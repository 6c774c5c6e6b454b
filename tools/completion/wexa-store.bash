# bash completion for wexa-store
_wexa_store() {
  local cur prev word command=""
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="info list show observers settings check"
  local global="--db --user --json --help --version"
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case " $commands " in *" $word "*) command=$word; break ;; esac
  done
  case $prev in
    --db)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --origin)
      COMPREPLY=($(compgen -W "LOCAL SERVER" -- "$cur"))
      return ;;
    --state)
      COMPREPLY=($(compgen -W "NEW READ" -- "$cur"))
      return ;;
    --user|--type|--subtype|--app-id|--user-id|--since|--until|--limit)
      return ;;
  esac
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  local options=""
  case $command in
    list) options="--type --subtype --state --origin --app-id --user-id --since --until --limit --payloads" ;;
    show) options="--app-id --payload" ;;
  esac
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}
complete -F _wexa_store wexa-store
