# bash completion for wexa-history
_wexa_history() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="list show count mark-read delete clear follow export"
  local filters="--app --category --urgency --state --since --until --text --app-id"
  local command="" w
  for w in "${words[@]:1:cword-1}"; do
    case " $commands " in *" $w "*) command=$w; break ;; esac
  done
  case "$prev" in
    --urgency) COMPREPLY=($(compgen -W "low normal critical" -- "$cur")); return ;;
    --state) COMPREPLY=($(compgen -W "NEW READ CLOSED DISMISSED EXPIRED ACTED" -- "$cur")); return ;;
    --store) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --app|--category|--since|--until|--text|--app-id|--limit) return ;;
  esac
  case "$command" in
    "") COMPREPLY=($(compgen -W "$commands --json --store --version --help" -- "$cur")) ;;
    list) COMPREPLY=($(compgen -W "$filters --limit --json" -- "$cur")) ;;
    show) COMPREPLY=($(compgen -W "--app-id --json" -- "$cur")) ;;
    count) COMPREPLY=($(compgen -W "$filters --json" -- "$cur")) ;;
    mark-read) COMPREPLY=($(compgen -W "$filters --all" -- "$cur")) ;;
    delete|clear) COMPREPLY=($(compgen -W "$filters --yes --dry-run" -- "$cur")) ;;
    follow) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
    export) COMPREPLY=($(compgen -W "$filters" -- "$cur")) ;;
  esac
}
complete -F _wexa_history wexa-history
