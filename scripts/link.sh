#!/usr/bin/env bash
# A link with latency and a rate limit between two network namespaces, for
# benchmarks on links like the ones users have (the tests never need it).
# The kernel here has no netem, so the wire is made with Debian's vde2 and
# vde-wirefilter in a third namespace:
#
#   PREFIX-cli: veth-cli 10.77.0.1/24         PREFIX-srv: veth-srv 10.77.0.2/24
#   PREFIX-mid: m-cli -[br-cli]- tapA          tapB -[br-srv]- m-srv
#               wirefilter SW:tap://tapA       wirefilter SW:tap://tapB
#                       \___ vde_switch --hub --sock SW ___/
#
# One wirefilter per direction, each shaping what enters from its own tap,
# so acknowledgements never queue behind bulk data. Static ARP entries on
# the ends, IPv6 off. Every process is stopped by the PID it wrote.
#
#   scripts/link.sh up [--delay MS] [--rate BYTES_PER_S] [--queue BYTES] [--loss PERCENT]
#                      [--loss-up PERCENT] [--loss-down PERCENT] [--cc reno|bbr] [--prefix P]
#   scripts/link.sh loss PERCENT [--loss-up PERCENT] [--loss-down PERCENT] [--prefix P]
#   scripts/link.sh cc reno|bbr [--prefix P]
#   scripts/link.sh down [--prefix P]
#   scripts/link.sh ping [--prefix P]      (the round trip, idle, 20 probes)
#   scripts/link.sh show [--prefix P]      (each direction's settings)
#
# --delay   one-way delay in ms, each direction (default 25: a 50 ms round trip)
# --rate    bytes per second, each direction (default 25000000: 200 Mbit/s)
# --queue   bytes that may wait in each direction; must exceed rate x delay
#           (default 2500000)
# --loss    share of the packets dropped, in percent, in each direction (data
#           and acknowledgements alike), independently per packet (default 0);
#           --loss-up (cli to srv) and --loss-down (srv to cli) set one
#           direction and win over --loss
# --cc      TCP congestion control of both ends (default: the machine's,
#           inherited); new connections, accepted ones included, take it.
#           Only what net.ipv4.tcp_allowed_congestion_control lists is allowed
# --prefix  names of the namespaces (default vok: vok-cli, vok-srv, vok-mid)
#
# `loss` changes the loss of a running link (through each wirefilter's
# console), `cc` the congestion control of its ends.
#
# Run a command at one end: ip netns exec vok-srv CMD, ip netns exec vok-cli CMD.
# Needs root, iproute2, iputils-ping, vde2 and vde-wirefilter (VOK_WITH_LINK=1
# scripts/install-deps.sh installs them).
set -euo pipefail

usage() {
  sed -n '/^#   scripts/,/^#$/{/^#$/d;s/^#   //p}' "$0" >&2
  exit 2
}

command=${1:-}
case $command in
  up | down | ping | show) shift ;;
  loss | cc) [[ -n ${2:-} && ${2:-} != --* ]] || usage; shift ;;
  *) usage ;;
esac
delay=25
rate=25000000
queue=2500000
prefix=vok
loss=
loss_up=
loss_down=
cc=
case $command in
  loss) loss=$1; shift ;;
  cc) cc=$1; shift ;;
esac
while (($#)); do
  case $1 in
    --delay) delay=${2:?--delay needs a value}; shift 2 ;;
    --rate) rate=${2:?--rate needs a value}; shift 2 ;;
    --queue) queue=${2:?--queue needs a value}; shift 2 ;;
    --loss) loss=${2:?--loss needs a value}; shift 2 ;;
    --loss-up) loss_up=${2:?--loss-up needs a value}; shift 2 ;;
    --loss-down) loss_down=${2:?--loss-down needs a value}; shift 2 ;;
    --cc) cc=${2:?--cc needs a value}; shift 2 ;;
    --prefix) prefix=${2:?--prefix needs a value}; shift 2 ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done
for value in "$delay" "$rate" "$queue"; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "--delay, --rate and --queue take whole numbers" >&2; exit 2; }
done
loss_up=${loss_up:-${loss:-0}}
loss_down=${loss_down:-${loss:-0}}
for value in "$loss_up" "$loss_down"; do
  [[ $value =~ ^(100|[0-9]{1,2})(\.[0-9]{1,3})?$ ]] && (($(echo "$value <= 100" | bc))) || {
    echo "--loss, --loss-up and --loss-down take a percentage from 0 to 100 (e.g. 0.5)" >&2
    exit 2
  }
done
[[ -z $cc || $cc == reno || $cc == bbr ]] || { echo "--cc takes reno or bbr" >&2; exit 2; }
[[ $prefix =~ ^[a-z][a-z0-9]{0,7}$ ]] || { echo "--prefix: up to 8 lower-case letters and digits" >&2; exit 2; }

cli=$prefix-cli
srv=$prefix-srv
mid=$prefix-mid
# wirefilter cuts its -v argument at the first ":", so no colon here.
state=/run/vok-link-$prefix
cli_addr=10.77.0.1
srv_addr=10.77.0.2

stop_pid() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(<"$file")
  if [[ $pid =~ ^[0-9]+$ ]] && kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

link_down() {
  stop_pid "$state/wirefilter-cli.pid"
  stop_pid "$state/wirefilter-srv.pid"
  stop_pid "$state/switch.pid"
  local ns
  for ns in "$cli" "$srv" "$mid"; do
    ip netns list | grep -qx "$ns\( (id: [0-9]*)\)\?" && ip netns del "$ns"
  done
  rm -rf "$state"
}

if [[ $command == down ]]; then
  link_down
  exit 0
fi

if [[ $command == ping ]]; then
  ip netns exec "$cli" ping -q -c 20 -i 0.2 "$srv_addr" | tail -n 2
  exit 0
fi

# console END COMMAND: one command to the wirefilter of END (cli: what goes
# from cli to srv; srv: the other way), and its answer. The console handles
# one line per read, so commands go one at a time, each waited for.
console() {
  local fifo=$state/wirefilter-$1.console log=$state/wirefilter-$1.log size
  [[ -p $fifo ]] || { echo "no link named $prefix is up" >&2; exit 1; }
  size=$(stat -c %s "$log")
  echo "$2" >"$fifo"
  for _ in $(seq 20); do
    sleep 0.1
    (($(stat -c %s "$log") > size)) && break
  done
  sleep 0.2
  tail -c +$((size + 1)) "$log"
}
# set_cc NAME: the congestion control of both ends.
set_cc() {
  local ns
  for ns in "$cli" "$srv"; do
    ip netns exec "$ns" sysctl -qw "net.ipv4.tcp_congestion_control=$1" ||
      { echo "link.sh: $ns refused congestion control $1" >&2; return 1; }
  done
}
show() {
  local end
  for end in cli srv; do
    echo "$end -> $([[ $end == cli ]] && echo srv || echo cli):"
    console "$end" showinfo | grep -E 'Delay|Loss|Bandwidth|Channel' | sed 's/^/  /'
  done
  echo "congestion control: $(ip netns exec "$cli" sysctl -n net.ipv4.tcp_congestion_control)" \
    "($cli), $(ip netns exec "$srv" sysctl -n net.ipv4.tcp_congestion_control) ($srv)"
}

case $command in
  show) show; exit 0 ;;
  cc) set_cc "$cc"; exit $? ;;
  loss)
    console cli "loss RL$loss_up" >/dev/null
    console srv "loss RL$loss_down" >/dev/null
    show | grep -E 'Loss|->'
    exit 0
    ;;
esac

for tool in ip ping vde_switch wirefilter; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: VOK_WITH_LINK=1 scripts/install-deps.sh" >&2
    exit 1
  }
done
if [[ -d $state ]] || ip netns list | grep -q "^$mid\b"; then
  echo "a link named $prefix is up: scripts/link.sh down --prefix $prefix first" >&2
  exit 1
fi
failed() {
  echo "link.sh: $1" >&2
  cat "$state"/*.log >&2 2>/dev/null || true
  link_down
  exit 1
}
mkdir -p "$state"

for ns in "$cli" "$srv" "$mid"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add veth-cli netns "$cli" type veth peer name m-cli netns "$mid"
ip link add veth-srv netns "$srv" type veth peer name m-srv netns "$mid"
for end in cli srv; do
  ip -n "$mid" tuntap add dev "tap${end^^}" mode tap
  ip -n "$mid" link add "br-$end" type bridge stp_state 0 forward_delay 0
  ip -n "$mid" link set "m-$end" master "br-$end"
  ip -n "$mid" link set "tap${end^^}" master "br-$end"
  for dev in "m-$end" "tap${end^^}" "br-$end"; do ip -n "$mid" link set "$dev" up; done
done
ip -n "$cli" addr add "$cli_addr/24" dev veth-cli
ip -n "$srv" addr add "$srv_addr/24" dev veth-srv
ip -n "$cli" link set veth-cli up
ip -n "$srv" link set veth-srv up
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$cli" neigh replace "$srv_addr" lladdr "$(mac "$srv" veth-srv)" dev veth-cli nud permanent
ip -n "$srv" neigh replace "$cli_addr" lladdr "$(mac "$cli" veth-cli)" dev veth-srv nud permanent

vde_switch --daemon --hub --sock "$state/switch" --pidfile "$state/switch.pid" \
  >"$state/switch.log" 2>&1 || failed "vde_switch did not start"
for _ in $(seq 100); do
  [[ -S $state/switch/ctl ]] && break
  sleep 0.05
done
# wirefilter -v reads commands on standard input and ends when it closes: a
# FIFO opened read-write never closes. "RL" shapes only what enters from
# the tap (right) towards the switch (left).
# -l drops that share of what the wirefilter carries: cli's wirefilter
# carries cli to srv, srv's the other way.
for end in cli srv; do
  end_loss=$loss_up
  [[ $end == srv ]] && end_loss=$loss_down
  mkfifo "$state/wirefilter-$end.console"
  setsid ip netns exec "$mid" wirefilter -v "$state/switch:tap://tap${end^^}" \
    -d "RL$delay" -b "RL$rate" -c "RL$queue" -l "RL$end_loss" \
    --pidfile "$state/wirefilter-$end.pid" \
    <>"$state/wirefilter-$end.console" >"$state/wirefilter-$end.log" 2>&1 &
done
deadline=$((SECONDS + 30))
until ip netns exec "$cli" ping -q -c 1 -W 1 "$srv_addr" >/dev/null 2>&1; do
  ((SECONDS < deadline)) || failed "no answer across the link within 30 s"
done
for end in cli srv; do
  [[ -s $state/wirefilter-$end.pid ]] || failed "wirefilter ($end) wrote no PID"
done
[[ -z $cc ]] || set_cc "$cc" || failed "congestion control $cc not allowed"
echo "link $prefix up: $cli $cli_addr <-> $srv $srv_addr, ${delay} ms each way," \
  "$rate bytes/s, queue $queue bytes, loss ${loss_up} % up, ${loss_down} % down," \
  "congestion control $(ip netns exec "$cli" sysctl -n net.ipv4.tcp_congestion_control)"
