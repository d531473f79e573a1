#!/usr/bin/env python3
"""Round trip against the number of configured slaves, from the JSON files
bench/pace/table.py writes, every series on one chart (gnuplot, PNG).

    python3 bench/pace/plot.py OUT.png "LABEL=path/table-paced.json" ...

Each series draws the ping median (solid) and p99 (dashed); the floor of
four frame exchanges over the veth, from the first unpaced series (else the
first series), is drawn dotted.
"""
import json
import os
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    out, series = argv[0], [a.split("=", 1) for a in argv[1:]]
    work = tempfile.mkdtemp(prefix="pace-plot-")
    plots = []
    floor_from = None
    for i, (label, path) in enumerate(series):
        with open(path) as f:
            table = json.load(f)
        data = os.path.join(work, "s%d.dat" % i)
        with open(data, "w") as f:
            for p in table["points"]:
                f.write("%d %.4f %.4f %.4f\n" % (p["k"], p["median_ms"], p["p99_ms"],
                                                 4 * p["floor_frame_us"] / 1000.0))
        if floor_from is None or (table["pause_ms"] == 0 and "unpaced" not in floor_from[0]):
            floor_from = ("unpaced" if table["pause_ms"] == 0 else "paced", data)
        plots.append("'%s' using 1:2 with linespoints lw 2 lc %d pt 7 title '%s median'" %
                     (data, i + 1, label))
        plots.append("'%s' using 1:3 with linespoints lw 1 dt 2 lc %d pt 6 title '%s p99'" %
                     (data, i + 1, label))
    plots.append("'%s' using 1:4 with lines lw 1 dt 3 lc rgb 'black' "
                 "title 'floor: 4 frame round trips over the veth'" % floor_from[1])
    script = """
set terminal png size 1000,620
set output '%s'
set title 'Ping round trip to slave 1 through the EoE bridge'
set xlabel 'configured slaves k'
set ylabel 'round trip [ms]'
set logscale xy
set xtics (1, 3, 16, 64, 127)
set xrange [0.8:160]
set yrange [0.05:*]
set key top left opaque box font ',9'
set grid
plot %s
""" % (out, ", ".join(plots))
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
