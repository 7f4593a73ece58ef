"""qenpanel's figures, all from one qenpanel with its history file on, one
plcsim on a pseudo-terminal paced at 115200 baud, and alarms active:

1. qenpanel's CPU and memory with no page open (it polls the first screen);
2. with 1 page, then with 20 pages: the change to draw latency in the
   browser pages (windows of one headless Chromium, each showing the first
   screen with its alarm list open; --browser-pages of the 20, 1 by
   default) and its arrival at the others (WebSocket clients that take all
   a page takes), and qenpanel's CPU and memory meanwhile;
3. at the end, the history file's size and rows, and the insert cost per
   sample of the history at its default settings (bench_history).

Change times: plcsim counts D100 every --tick ms at absolute deadlines from
the moment it printed its readiness line, so the k-th change is due at
readiness + k x tick (wall clock). Draw times: in each page, a
MutationObserver on the value's element notes the wall-clock time of each
new text (DOM), and a requestAnimationFrame callback queued there notes the
start of the next frame (painted)."""
# SPDX-License-Identifier: MIT
import argparse
import copy
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tests', 'qenpanel'))
import panelTest as pt  # noqa: E402

BAUD = 115200
BITS_PER_CHAR = 10  # 7E1
TICK_MS = 37        # not a multiple of the read cycle
BASE = 1200         # D100 in the demo's preset
PAGES = 20

# Alarms beside the demo's press fault (M1, active, not acknowledged, so it
# blinks): one always active, and two that D100's counting raises and
# clears (bit 3 every 8 ticks, bit 5 every 32), so that alarm changes go to
# every page and into the history file while the latency is measured.
BENCH_ALARMS = [
    {'id': 'count-high', 'type': 'limit', 'address': 'D100', 'above': 1000, 'priority': 2,
     'text': 'Count above 1000'},
    {'id': 'count-bit3', 'type': 'bit', 'address': 'D100', 'bit': 3, 'priority': 3, 'ack': False,
     'text': 'Count bit 3'},
    {'id': 'count-bit5', 'type': 'bit', 'address': 'D100', 'bit': 5, 'priority': 4,
     'text': 'Count bit 5'},
]

VALUE = '.widget[data-id="count"] .value'
# Every page notes its own draws and hears the others' through a
# BroadcastChannel, so that the last page opened holds them all: the run
# reads them there, without switching windows under load.
OBSERVE = """
const el = document.querySelector('%s');
const page = arguments[0];
window.benchDraws = [];
const channel = new BroadcastChannel('qen-bench');
channel.onmessage = (e) => window.benchDraws.push(e.data);
new MutationObserver(() => {
  const dom = performance.timeOrigin + performance.now();
  const text = el.textContent;
  requestAnimationFrame(() => {
    const d = [page, text, dom, performance.timeOrigin + performance.now()];
    window.benchDraws.push(d);
    channel.postMessage(d);
  });
}).observe(el, { childList: true, characterData: true, subtree: true });
""" % VALUE


def say(text):
    """Progress on standard error: a long run says where it is."""
    sys.stderr.write('bench_panel: %s\n' % text)
    sys.stderr.flush()


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def proc_stats(pid):
    """CPU seconds (utime + stime), resident and peak resident KiB."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    ticks = os.sysconf('SC_CLK_TCK')
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    status = {}
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            k, v = line.split(':', 1)
            status[k] = v.strip()
    return cpu, int(status['VmRSS'].split()[0]), int(status['VmHWM'].split()[0])


def load_average():
    with open('/proc/loadavg') as f:
        return [float(x) for x in f.read().split()[:3]]


class Meter:
    """qenpanel's CPU share of one core and its memory over a span."""

    def __init__(self, pid):
        self.pid = pid
        self.cpu0, _, _ = proc_stats(pid)
        self.t0 = time.monotonic()

    def result(self, pages):
        cpu1, rss, hwm = proc_stats(self.pid)
        wall = time.monotonic() - self.t0
        return {'pages': pages, 'seconds': wall, 'cpu_percent': 100.0 * (cpu1 - self.cpu0) / wall,
                'rss_kib': rss, 'peak_rss_kib': hwm, 'load_average': load_average()}


def open_page(b, url, page):
    """A window of its own: every window is visible, so each draws its frames."""
    if page > 0:
        b.switch_to.new_window('window')
    b.get(url)
    pt.wait_for('a value', lambda: b.execute_script(
        'const e = document.querySelector(\'%s\'); return e && /^\\d+$/.test(e.textContent)'
        % VALUE), 30)
    b.execute_script("document.getElementById('alarm-toggle').click()")
    b.execute_script(OBSERVE, page)


def collect(b, ready, from_s, to_s):
    """The draws of every page between two wall-clock times, as latencies
    (ms) from their changes' due times, and how many pages drew."""
    dom, paint, pages = [], [], set()
    for page, text, dom_ms, paint_ms in b.execute_script('return window.benchDraws'):
        if not from_s * 1000.0 <= dom_ms <= to_s * 1000.0:
            continue
        change_ms = ready * 1000.0 + (int(text) - BASE) * TICK_MS  # the k-th tick's value
        dom.append(dom_ms - change_ms)
        paint.append(paint_ms - change_ms)
        pages.add(page)
    return dom, paint, len(pages)


def latency_summary(dom, paint, drawing, pages):
    if not dom:
        raise SystemExit('bench_panel: no page drew a change in the span with %d page(s)' % pages)
    return {'pages': pages, 'pages_drawing': drawing, 'samples': len(dom),
            'dom_p50_ms': percentile(dom, 50), 'dom_p99_ms': percentile(dom, 99),
            'dom_min_ms': min(dom), 'paint_p50_ms': percentile(paint, 50),
            'paint_p99_ms': percentile(paint, 99), 'paint_max_ms': max(paint)}


class SocketPage(threading.Thread):
    """A page as the panel sees it, without a renderer: a WebSocket client
    on the first screen that reads every message and answers pings. It
    notes when each new count arrives, as latency (ms) from its change."""

    def __init__(self, port, ready):
        super().__init__(daemon=True)
        self.ready = ready
        self.client = pt.WsClient(port)
        self.client.until('hello', lambda m: m['t'] == 'hello')
        self.client.send({'t': 'screen', 'index': 0})
        self.received = []
        self.done = False

    def run(self):
        while not self.done:
            try:
                m = self.client.recv(0.5)
            except (EOFError, OSError):
                return
            if not m or m.get('t') != 'values':
                continue
            at = time.time()
            for v in m.get('list', []):
                if v.get('id') == 'count' and str(v.get('text', '')).isdigit():
                    due = self.ready + (int(v['text']) - BASE) * TICK_MS / 1000.0
                    self.received.append((at, (at - due) * 1000.0))

    def stop(self):
        self.done = True
        self.join(5)
        self.client.close()


def history_rows(db):
    c = sqlite3.connect('file:%s?mode=ro' % db, uri=True)
    try:
        samples, first, last = c.execute('SELECT count(*), min(at), max(at) FROM samples').fetchone()
        events = c.execute('SELECT count(*) FROM alarm_events').fetchone()[0]
    finally:
        c.close()
    return samples, events, (last - first) / 1000.0 if samples > 1 else 0.0


def run(args, work):
    with open(os.path.join(args.root, 'tools', 'qenpanel', 'demo', 'demo-project.json')) as f:
        project_doc = json.load(f)
    project_doc = copy.deepcopy(project_doc)
    project_doc['alarms'] = project_doc.get('alarms', []) + BENCH_ALARMS
    project = os.path.join(work, 'project.json')
    with open(project, 'w') as f:
        json.dump(project_doc, f)
    db = os.path.join(args.history_dir, 'panel-history.db')
    for stale in (db, db + '-journal'):
        if os.path.exists(stale):
            os.remove(stale)

    preset = os.path.join(args.root, 'tools', 'qenpanel', 'demo', 'demo-preset.txt')
    sim = pt.start_plcsim(args.plcsim, work, preset,
                          ['--baud', str(BAUD), '--bits-per-char', str(BITS_PER_CHAR),
                           '--count', 'D100', '--tick', str(TICK_MS)])
    ready = time.time()  # the tick clock starts as plcsim prints its readiness line
    panel = pt.start_panel(args.qenpanel, args.driver, project, work,
                           ['--port', sim.device, '--baud', str(BAUD)], ['--history', db])
    service = b = None
    sockets = []
    out = {'cpu': [], 'latency': []}
    try:
        time.sleep(2)  # the first screen's blocks polled, the file opened
        say('no page: %.0f s' % (args.seconds / 2))
        m = Meter(panel.proc.pid)
        time.sleep(args.seconds / 2)
        out['cpu'].append(m.result(0))

        service, b = pt.start_browser(args.chromium, args.chromedriver, work, (1300, 800))
        # A busy machine can hold a page's script for long; that is a figure, not a failure.
        b.set_script_timeout(120)
        open_page(b, panel.url, 0)
        say('1 page: %.0f s' % (args.seconds / 2))
        m, t0 = Meter(panel.proc.pid), time.time()
        time.sleep(args.seconds / 2)
        out['cpu'].append(m.result(1))
        dom, paint, drawing = collect(b, ready, t0, time.time())
        out['latency'].append(latency_summary(dom, paint, drawing, 1))

        for n in range(1, args.browser_pages):
            open_page(b, panel.url, n)
            say('page %d open' % (n + 1))
        for _ in range(PAGES - args.browser_pages):
            sockets.append(SocketPage(panel.port, ready))
            sockets[-1].start()
        say('%d pages (%d in the browser): %.0f s' % (PAGES, args.browser_pages, args.seconds))
        m, t0 = Meter(panel.proc.pid), time.time()
        time.sleep(args.seconds)
        t1 = time.time()
        out['cpu'].append(m.result(PAGES))
        dom, paint, drawing = collect(b, ready, t0, t1)
        lat = latency_summary(dom, paint, drawing, PAGES)
        lat['browser_pages'] = args.browser_pages
        got = [x for sp in sockets for at, x in sp.received if t0 <= at <= t1]
        if got:
            lat.update({'socket_pages': len(sockets), 'socket_samples': len(got),
                        'socket_p50_ms': percentile(got, 50), 'socket_p99_ms': percentile(got, 99)})
        out['latency'].append(lat)
        alarms = b.execute_script(
            'return window.qenPanel.alarms.list.map((a) => a.id + ":" + a.state)')
        out['alarms_in_list_at_end'] = alarms
    finally:
        for sp in sockets:
            sp.stop()
        if b:
            b.quit()
            service.stop()
        status = panel.stop()
        err = panel.err_text()
        sim.stop()
    if status != 0:
        raise SystemExit('qenpanel ended with %d: %s' % (status, err[-2000:]))
    samples, events, span = history_rows(db)
    out['history_file'] = {'bytes': os.path.getsize(db), 'samples': samples,
                           'alarm_events': events, 'span_s': span,
                           'samples_per_s': samples / span if span else 0.0}
    return out


def history_cost(args, rate):
    """bench_history at the rate the panel wrote samples, on the same disk."""
    path = os.path.join(args.history_dir, 'bench-history.db')
    r = subprocess.run([args.bench_history, '--file', path, '--rate', str(rate),
                        '--seconds', str(args.history_seconds),
                        '--full-seconds', str(args.history_seconds)],
                       stdout=subprocess.PIPE, check=True)
    for stale in (path, path + '-journal'):
        if os.path.exists(stale):
            os.remove(stale)
    return json.loads(r.stdout)


def main():
    p = argparse.ArgumentParser()
    for name in ('qenpanel', 'plcsim', 'driver', 'chromium', 'chromedriver', 'bench_history',
                 'root', 'out'):
        p.add_argument('--' + name.replace('_', '-'), dest=name, required=True)
    p.add_argument('--seconds', type=float, default=30,
                   help='the span with 20 pages (the one without and the one with one page: half)')
    p.add_argument('--browser-pages', type=int, default=1,
                   help='how many of the 20 pages are browser windows; the others are'
                        ' WebSocket clients that read all a page gets (20 renderers on the'
                        ' machine that runs the panel measure the machine, not the panel)')
    p.add_argument('--history-seconds', type=int, default=600,
                   help='simulated seconds of history written, growing and at the bound')
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # The history files on the disk the results go to, not in a tmpfs.
    args.history_dir = args.out
    work = tempfile.mkdtemp(prefix='qenpanel-bench-')
    try:
        result = run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    rate = max(1, int(round(result['history_file']['samples_per_s'])))
    say('the history file at %d samples a second' % rate)
    result['history_cost'] = history_cost(args, rate)

    char_ms = BITS_PER_CHAR * 1000.0 / BAUD
    # The demo's first screen reads four blocks: M0..M15 (2 bytes), Y0..Y7
    # (1 byte), D20..D30 (11 registers), D100..D121 (22 registers).
    blocks = [(13, 4 + 2 * 2), (13, 4 + 2 * 1), (13, 4 + 4 * 11), (13, 4 + 4 * 22)]
    cycle_ms = sum(a + b for a, b in blocks) * char_ms
    result.update({'baud': BAUD, 'tick_ms': TICK_MS, 'char_ms': char_ms,
                   'read_of_d100_block_ms': (13 + 4 + 4 * 22) * char_ms,
                   'read_cycle_on_the_wire_ms': cycle_ms, 'cores': os.cpu_count()})
    with open(os.path.join(args.out, 'panel.json'), 'w') as f:
        json.dump(result, f, indent=1)

    hf, hc = result['history_file'], result['history_cost']
    g = hc['growing']
    lines = [
        'qenpanel, demo screen "line" (11 widgets, 4 read blocks, %d alarms) at %d baud,'
        ' 10 bits a character, history on' % (len(BENCH_ALARMS) + 1, BAUD),
        '  line: read of the D100 block %.2f ms, whole read cycle %.2f ms on the wire'
        % (result['read_of_d100_block_ms'], cycle_ms),
    ]
    for lat in result['latency']:
        where = ('%d in the browser, %d as WebSocket clients' % (
            lat['browser_pages'], lat.get('socket_pages', 0))) if 'browser_pages' in lat else 'in the browser'
        lines.append(
            '  %2d page(s) (%s; %d drawing): change in plcsim to the browser page (%d draws):'
            ' DOM p50 %.1f ms, p99 %.1f ms (min %.1f); painted p50 %.1f ms, p99 %.1f ms'
            ' (max %.1f)' % (
                lat['pages'], where, lat['pages_drawing'], lat['samples'], lat['dom_p50_ms'],
                lat['dom_p99_ms'], lat['dom_min_ms'], lat['paint_p50_ms'], lat['paint_p99_ms'],
                lat['paint_max_ms']))
        if 'socket_samples' in lat:
            lines.append('      to the WebSocket clients (%d values): p50 %.1f ms, p99 %.1f ms'
                         % (lat['socket_samples'], lat['socket_p50_ms'], lat['socket_p99_ms']))
    for r in result['cpu']:
        lines.append('  %2d page(s): qenpanel CPU %.1f %% of a core over %.0f s, RSS %d KiB'
                     ' (peak %d KiB); load average %.1f'
                     % (r['pages'], r['cpu_percent'], r['seconds'], r['rss_kib'],
                        r['peak_rss_kib'], r['load_average'][0]))
    lines.append('  history file after the run: %d bytes, %d samples (%.1f a second over %.0f s),'
                 ' %d alarm events' % (hf['bytes'], hf['samples'], hf['samples_per_s'],
                                       hf['span_s'], hf['alarm_events']))
    lines.append('  history at its defaults (%d days, %d MiB), %d samples a second flushed once'
                 ' a second: %.1f bytes a sample; growing: %.1f us a sample, flush p50 %.0f us,'
                 ' p99 %.0f us' % (hc['history_days'], hc['history_mib'], hc['rate_per_s'],
                                   hc['bytes_per_sample'], g['cost_per_sample_us'],
                                   g['flush_p50_us'], g['flush_p99_us']))
    if 'full' in hc:
        f = hc['full']
        lines.append('  at the bound (after %d samples, %.1f h at that rate): %.1f us a sample,'
                     ' flush p50 %.0f us, p99 %.0f us, max %.0f us'
                     % (hc['samples_at_bound'], hc['hours_to_bound'], f['cost_per_sample_us'],
                        f['flush_p50_us'], f['flush_p99_us'], f['flush_max_us']))
    text = '\n'.join(lines)
    print(text)
    with open(os.path.join(args.out, 'panel.txt'), 'w') as f:
        f.write(text + '\n')


if __name__ == '__main__':
    main()
