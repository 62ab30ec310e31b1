# gnuplot -e "outdir='DIR'" bench/e2e/plot.gp : DIR/results.png from report.py's data files.
set terminal pngcairo size 1200,1000 font ",10"
set output outdir."/results.png"
set multiplot layout 3,1 title "harbrix-agent end to end: (a) agent, (b) wireguard-go + socat, (c) direct"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key outside right top vertical
set grid ytics
set logscale y
set yrange [1:*]

set title "bulk TCP throughput (log scale)"
set ylabel "Mbit/s"
plot for [i=2:6] outdir."/throughput.dat" using i:xtic(1) title columnheader(i)

set title "short connections per second (log scale)"
set ylabel "connections/s"
plot for [i=2:6] outdir."/rate.dat" using i:xtic(1) title columnheader(i)

set title "short connection latency (log scale)"
set ylabel "ms"
set yrange [0.01:*]
plot for [i=2:6] outdir."/latency.dat" using i:xtic(1) title columnheader(i)
unset multiplot
