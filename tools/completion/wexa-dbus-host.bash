# bash completion for wexa-dbus-host
_wexa_dbus_host() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --config|--plugin)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --log)
      COMPREPLY=($(compgen -W "auto journal stderr" -- "$cur"))
      return ;;
    --log-level)
      COMPREPLY=($(compgen -W "10 20 30 40 50 60" -- "$cur"))
      return ;;
    --desktop-grace-ms)
      return ;;
  esac
  COMPREPLY=($(compgen -W "--freedesktop --monitor --desktop-grace-ms --config --log --log-level --plugin --help --version" -- "$cur"))
}
complete -F _wexa_dbus_host wexa-dbus-host
