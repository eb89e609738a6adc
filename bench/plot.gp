# Time against file size, one line per tool, log scales; a panel per place.
# gnuplot -e "data='results.tsv'; output='speed.png'" plot.gp
set terminal pngcairo size 1600,1100 font ",11"
set output output
set logscale xy
set xlabel "file size"
set ylabel "median time per run"
set xtics ("4 KiB" 4096, "1 MiB" 1048576, "64 MiB" 67108864, "1 GiB" 1073741824)
set ytics ("100 µs" 1e-4, "300 µs" 3e-4, "1 ms" 1e-3, "2 ms" 2e-3, "3 ms" 3e-3, "5 ms" 5e-3, "10 ms" 1e-2, "30 ms" 3e-2, \
           "100 ms" 0.1, "300 ms" 0.3, "1 s" 1, "3 s" 3, "10 s" 10)
set xrange [2048:2147483648]
set grid
# Colours a reader can tell apart, each with its own dash and point shape,
# and the legend to the right of the data.
set key outside right top spacing 1.3
set linetype 1 lc rgb "#0072b2" lw 2.5 dt 1 pt 7 ps 1.2
set linetype 2 lc rgb "#d55e00" lw 2 dt 2 pt 5 ps 1.2
set linetype 3 lc rgb "#009e73" lw 2 dt 4 pt 9 ps 1.3
set linetype 4 lc rgb "#555555" lw 2 dt 3 pt 13 ps 1.2
set linetype 5 lc rgb "#cc79a7" lw 2 dt 5 pt 11 ps 1.3
set multiplot layout 2,2 title "kestrom against install(1), cp(1), a static no-op and the floor (missing destination; lower is faster)"
tools = "kestrom install cp+chmod no-op floor"
rows(place, tool) = sprintf("< awk -F'\t' '$1==\"%s\" && $3==0 && $4==\"%s\" {print $2, $5}' %s", place, tool, data)
do for [place in "ext4 tmpfs xfs ext4→tmpfs"] {
  set title place
  plot for [i=1:words(tools)] rows(place, word(tools, i)) using 1:2 with linespoints lt i title word(tools, i)
}
unset multiplot
