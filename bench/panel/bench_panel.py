"""qenpanel's figures: change-to-draw latency in a real browser on a line
paced at 115200 baud, against the line's own exchange time; memory and CPU
of qenpanel with 20 browser clients.

Change times: plcsim counts D100 every --tick ms at absolute deadlines from
the moment it printed its readiness line, so the k-th change is taken at
readiness + k x tick (wall clock). Draw times: in the page, a
MutationObserver on the value's element notes the wall-clock time of each
new text, and the next animation frame the time it is painted."""
# SPDX-License-Identifier: MIT
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tests', 'qenpanel'))
import panelTest as pt  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

BAUD = 115200
BITS_PER_CHAR = 10  # 7E1
TICK_MS = 37        # not a multiple of the read cycle

OBSERVE = """
const el = document.querySelector('.widget[data-id="count"] .value');
window.benchDraws = [];
new MutationObserver(() => {
  const dom = performance.timeOrigin + performance.now();
  const text = el.textContent;
  requestAnimationFrame(() => window.benchDraws.push(
    [text, dom, performance.timeOrigin + performance.now()]));
}).observe(el, { childList: true, characterData: true, subtree: true });
"""


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def browser(args, work, tag):
    options = webdriver.ChromeOptions()
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1300,800',
              '--disable-dev-shm-usage', '--user-data-dir=' + os.path.join(work, 'chrome-' + tag)):
        options.add_argument(a)
    options.binary_location = args.chromium
    service = Service(args.chromedriver)
    return webdriver.Chrome(service=service, options=options), service


def proc_stats(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    ticks = os.sysconf('SC_CLK_TCK')
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    status = {}
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            k, v = line.split(':', 1)
            status[k] = v.strip()
    return cpu, int(status['VmRSS'].split()[0]), int(status['VmHWM'].split()[0])


def latency(args, work, project, seconds):
    preset = os.path.join(args.root, 'tools', 'qenpanel', 'demo', 'demo-preset.txt')
    sim = pt.start_plcsim(args.plcsim, work, preset,
                          ['--baud', str(BAUD), '--bits-per-char', str(BITS_PER_CHAR),
                           '--count', 'D100', '--tick', str(TICK_MS)])
    ready = time.time()  # the tick clock starts as plcsim prints its readiness line
    panel = pt.start_panel(args.qenpanel, args.driver, project, work,
                           ['--port', sim.device, '--baud', str(BAUD)])
    b, service = browser(args, work, 'latency')
    try:
        b.get(panel.url)
        pt.wait_for('a value', lambda: b.execute_script(
            'const e = document.querySelector(\'.widget[data-id="count"] .value\');'
            'return e && e.textContent !== "–"'), 20)
        first = int(b.execute_script(
            'return document.querySelector(\'.widget[data-id="count"] .value\').textContent'))
        b.execute_script(OBSERVE)
        time.sleep(seconds)
        draws = b.execute_script('return window.benchDraws')
    finally:
        b.quit()
        service.stop()
        panel.stop()
        sim.stop()
    base = 1200  # D100 in the preset
    dom, paint = [], []
    for text, dom_ms, paint_ms in draws:
        k = int(text) - base  # the k-th tick made this value
        change_ms = ready * 1000.0 + k * TICK_MS
        dom.append(dom_ms - change_ms)
        paint.append(paint_ms - change_ms)
    frames = [f for f in pt.log_frames(sim.err_path) if f[0] == 'E00']
    # The screen's blocks, one exchange each: request + reply characters.
    return {'samples': len(dom), 'first_value': first, 'dom_ms': dom, 'paint_ms': paint,
            'reads_logged': len(frames)}


def clients(args, work, project, n, seconds):
    preset = os.path.join(args.root, 'tools', 'qenpanel', 'demo', 'demo-preset.txt')
    sim_opts = ['--load=' + preset, '--count=D100', '--count=D200', '--toggle=M0', '--tick=100']
    line = ['--sim', args.plcsim, '--baud', str(BAUD)]
    for o in sim_opts:
        line += ['--sim-opt', o]
    panel = pt.start_panel(args.qenpanel, args.driver, project, work, line)
    b = service = None
    try:
        if n:
            b, service = browser(args, work, 'clients%d' % n)
            b.get(panel.url)
            for _ in range(n - 1):
                b.switch_to.new_window('tab')
                b.get(panel.url)
            pt.wait_for('%d pages drawing' % n, lambda: b.execute_script(
                'return window.qenPanel && window.qenPanel.project !== null'), 30)
        time.sleep(2)
        cpu0, rss0, _ = proc_stats(panel.proc.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        cpu1, rss1, hwm = proc_stats(panel.proc.pid)
        wall = time.monotonic() - t0
    finally:
        if b:
            b.quit()
            service.stop()
        panel.stop()
    return {'clients': n, 'cpu_percent': 100.0 * (cpu1 - cpu0) / wall, 'rss_kib': rss1,
            'peak_rss_kib': hwm}


def main():
    p = argparse.ArgumentParser()
    for name in ('qenpanel', 'plcsim', 'driver', 'chromium', 'chromedriver', 'root', 'out'):
        p.add_argument('--' + name, required=True)
    p.add_argument('--seconds', type=float, default=30)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix='qenpanel-bench-')
    try:
        project = os.path.join(work, 'project.json')
        shutil.copy(os.path.join(args.root, 'tools', 'qenpanel', 'demo', 'demo-project.json'),
                    project)
        char_ms = BITS_PER_CHAR * 1000.0 / BAUD
        lat = latency(args, work, project, args.seconds)
        runs = [clients(args, work, project, n, max(5.0, args.seconds / 3)) for n in (0, 1, 20)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The screen "line" of the demo reads four blocks: M0..M15 (2 bytes),
    # Y0..Y7 (1 byte), D20..D30 (11 registers), D100..D121 (22 registers).
    blocks = [(13, 4 + 2 * 2), (13, 4 + 2 * 1), (13, 4 + 4 * 11), (13, 4 + 4 * 22)]
    cycle_ms = sum(a + b for a, b in blocks) * char_ms
    result = {
        'baud': BAUD, 'tick_ms': TICK_MS, 'char_ms': char_ms,
        'read_of_d100_block_ms': (13 + 4 + 4 * 22) * char_ms,
        'read_cycle_on_the_wire_ms': cycle_ms,
        'latency_samples': lat['samples'],
        'change_to_dom_p50_ms': percentile(lat['dom_ms'], 50),
        'change_to_dom_p99_ms': percentile(lat['dom_ms'], 99),
        'change_to_paint_p50_ms': percentile(lat['paint_ms'], 50),
        'change_to_paint_p99_ms': percentile(lat['paint_ms'], 99),
        'change_to_dom_min_ms': min(lat['dom_ms']),
        'clients': runs,
    }
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, 'panel.json'), 'w') as f:
        json.dump(result, f, indent=1)
    lines = [
        'qenpanel, demo screen "line" (11 widgets, 4 read blocks) at %d baud, 10 bits a character'
        % BAUD,
        '  line: read of the D100 block %.2f ms, whole read cycle %.2f ms on the wire'
        % (result['read_of_d100_block_ms'], cycle_ms),
        '  change in plcsim to the page (%d changes): DOM p50 %.1f ms, p99 %.1f ms (min %.1f);'
        ' painted p50 %.1f ms, p99 %.1f ms' % (
            lat['samples'], result['change_to_dom_p50_ms'], result['change_to_dom_p99_ms'],
            result['change_to_dom_min_ms'], result['change_to_paint_p50_ms'],
            result['change_to_paint_p99_ms']),
        '  p50 / read cycle: %.2f' % (result['change_to_dom_p50_ms'] / cycle_ms),
    ]
    for r in runs:
        lines.append('  %2d browser clients: qenpanel CPU %.1f %%, RSS %d KiB (peak %d KiB)'
                     % (r['clients'], r['cpu_percent'], r['rss_kib'], r['peak_rss_kib']))
    text = '\n'.join(lines)
    print(text)
    with open(os.path.join(args.out, 'panel.txt'), 'w') as f:
        f.write(text + '\n')


if __name__ == '__main__':
    main()
