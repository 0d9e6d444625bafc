# The sparse row of bench/run.sh with CPU time: centremark on a 65535 x 65535 array file that is all
# hole but its header, 1000 centres, L = 50, against page_floor (one-byte pwrites to the pages the
# marked output holds), whole processes in alternating pairs whose order turns every pair (AB BA ...),
# each output removed right before its own run. Prints wall and CPU (user + system, from wait4)
# seconds of each pair, then medians and the median of the pairs' ratios.
#
#   /usr/bin/python3 bench/sparse_pairs.py BUILD_DIR [PAIRS]   (files under $TMPDIR, else /tmp)
#   SAME=1 ...   page_floor against itself: what the pairs alone make of two equal programs
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
side = 65535
work = tempfile.mkdtemp(prefix='centremark-sparse-')
os.chdir(work)
try:
    with open('sparse.arr', 'wb') as f:
        f.write(struct.pack('<4H', side, side, 1, 1))
        f.truncate(8 + side * side)
    subprocess.run([build + '/make_workload', '/dev/null', 'cen.arr', str(side), str(side), '1000', '1'], check=True)
    ours_argv = [build + '/centremark', 'x', '2', '1', './', '50', 'sparse.arr', 'cen.arr', 'out.arr']
    subprocess.run(ours_argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
    subprocess.run([build + '/page_floor', 'list', 'out.arr', 'pages.bin'], check=True)
    os.unlink('out.arr')
    size = str(os.stat('sparse.arr').st_size)
    if os.environ.get('SAME'):
        ours_argv = [build + '/page_floor', 'touch', 'pages.bin', size, 'out.arr']
    floor_argv = [build + '/page_floor', 'touch', 'pages.bin', size, 'floor.arr']

    def run(argv, output):
        if os.path.exists(output):
            os.unlink(output)
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            null = os.open('/dev/null', os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(null, 1)
            os.execv(argv[0], argv)
        _, _, usage = os.wait4(pid, 0)
        return time.perf_counter() - t0, usage.ru_utime + usage.ru_stime

    print('load %s, %d cores, %d pairs' % (open('/proc/loadavg').read().split()[0], os.cpu_count(), pairs))
    print('centremark wall, CPU | page_floor wall, CPU | ratio wall, CPU')
    rows = []
    for i in range(pairs):
        if i % 2 == 0:
            a = run(ours_argv, 'out.arr')
            b = run(floor_argv, 'floor.arr')
        else:
            b = run(floor_argv, 'floor.arr')
            a = run(ours_argv, 'out.arr')
        rows.append((a, b))
        print('%.4f %.4f | %.4f %.4f | %.3f %.3f' % (a[0], a[1], b[0], b[1], a[0] / b[0], a[1] / b[1]))
    med = statistics.median
    print('medians: centremark %.4f s (CPU %.4f s), page_floor %.4f s (CPU %.4f s); ratio %.3f (CPU %.3f)' % (
        med(r[0][0] for r in rows), med(r[0][1] for r in rows), med(r[1][0] for r in rows),
        med(r[1][1] for r in rows), med(r[0][0] / r[1][0] for r in rows), med(r[0][1] / r[1][1] for r in rows)))
finally:
    os.chdir('/')
    shutil.rmtree(work)
