#!/bin/bash
# plot-scaling.sh: draws the figures of haproxy-scaling.sh as a PNG with gnuplot
# (Debian's gnuplot-nox: apt-get install gnuplot-nox): sessions/s through HAProxy
# against the number of servers, one line per client thread count, the direct
# run to one server as a dashed level of the same colour.
#
# Usage: bash bench/plot-scaling.sh [MEDIANS.tsv [OUT.png]]
#   defaults: bench/scaling/medians.tsv and bench/scaling/haproxy-scaling.png
set -u
here=$(cd "$(dirname "$0")" && pwd)
medians=${1:-$here/scaling/medians.tsv}
png=${2:-$here/scaling/haproxy-scaling.png}
command -v gnuplot >/dev/null || { echo "gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 1; }
[ -s "$medians" ] || { echo "no figures at $medians (run bench/haproxy-scaling.sh first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One data file per thread count: "servers sessions/s" through HAProxy, and the
# direct figure on its own.
threads=$(awk -F'\t' 'NR > 1 { print $3 }' "$medians" | sort -n -u)
plot=""
colour=1
for t in $threads; do
    awk -F'\t' -v t="$t" 'NR > 1 && $3 == t && $1 == "haproxy" && $5 != "-" { print $2, $5 }' "$medians" \
        | sort -n >"$work/haproxy-$t.dat"
    direct=$(awk -F'\t' -v t="$t" 'NR > 1 && $3 == t && $1 == "direct" { print $5 }' "$medians")
    plot+="${plot:+, }'$work/haproxy-$t.dat' using 1:2 with linespoints lw 2 pt 7 lc $colour title 'through HAProxy, $t client threads'"
    plot+=", '$work/haproxy-$t.dat' using 1:2:(sprintf('%.0f', \$2)) with labels tc lt $colour offset 0,1 notitle"
    if [ -n "$direct" ] && [ "$direct" != "-" ]; then
        plot+=", $direct with lines dt 2 lw 1 lc $colour title 'one server without HAProxy, $t threads'"
    fi
    colour=$((colour + 1))
done
stamp=$(sed -n '1s/^# //p' "$here/scaling/runs.tsv" 2>/dev/null | cut -d';' -f1)

gnuplot <<EOF || { echo "gnuplot failed" >&2; exit 1; }
set terminal pngcairo size 900,560 noenhanced font 'sans,11'
set output '$png'
set title 'POP3 sessions/s through HAProxy (tcp, send-proxy-v2) to servers on one store${stamp:+, $stamp}'
set xlabel 'servers behind HAProxy'
set ylabel 'sessions/s (median)'
set xrange [0.5:$(awk -F'\t' 'NR > 1 && $2 > m { m = $2 } END { print m + 0.5 }' "$medians")]
set xtics 1
set yrange [0:$(awk -F'\t' 'NR > 1 && $5 + 0 > m { m = $5 + 0 } END { print int(m * 1.15) + 1 }' "$medians")]
set grid ytics
set key bottom right
plot $plot
EOF
echo "$png"
