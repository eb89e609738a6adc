# Time against file size, one line per tool, log scales; a panel per place.
# gnuplot -e "data='results.tsv'; output='speed.png'" plot.gp
set terminal pngcairo size 1400,1000 font ",11"
set output output
set logscale xy
set xlabel "file size (bytes)"
set ylabel "median time per run (s)"
set key top left
set grid
set multiplot layout 2,2 title "kestrom against install(1), cp(1), a static no-op and the floor (missing destination)"
tools = "kestrom install cp+chmod no-op floor"
rows(place, tool) = sprintf("< awk -F'\t' '$1==\"%s\" && $3==0 && $4==\"%s\" {print $2, $5}' %s", place, tool, data)
do for [place in "ext4 tmpfs xfs ext4→tmpfs"] {
  set title place
  plot for [tool in tools] rows(place, tool) using 1:2 with linespoints title tool
}
unset multiplot
