"""qenpanel's viewers without a browser: a page that stops reading is
dropped while the others go on, writes need the token or are off in
view-only, and the WebSocket refuses foreign origins."""
# SPDX-License-Identifier: MIT
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time

import panelTest as pt

ARGS = None

PROJECT = {'title': 'viewers', 'screens': [{'id': 'main', 'columns': 8, 'rows': 2, 'widgets': [
    {'id': 'd%d' % i, 'type': 'display', 'address': 'D%d' % i, 'x': i % 8, 'y': i // 8}
    for i in range(12)] + [
    {'id': 'flag', 'type': 'toggle', 'address': 'M5', 'x': 4, 'y': 1},
    {'id': 'set', 'type': 'entry', 'address': 'D30', 'min': 0, 'max': 9, 'x': 5, 'y': 1},
    {'id': 'tr', 'type': 'trend', 'address': 'D0', 'minutes': 1, 'x': 6, 'y': 1, 'w': 2}]}]}


class Viewers(pt.PanelProcesses):
    PROJECT = PROJECT
    PREFIX = 'qenpanel-viewers-'

    def write(self, c, req, wid, value):
        c.send({'t': 'write', 'req': req, 'id': wid, 'value': value})
        return c.until('write %d' % req, lambda m: m['t'] == 'write' and m['req'] == req and
                       m['state'] != 'pending')

    def test_a_page_that_stops_reading_is_dropped_and_the_others_go_on(self):
        counting = ['--tick=1'] + ['--count=D%d' % i for i in range(12)]
        p = self.panel('--client-backlog', '16', '--baud', '4000000', sim_opts=counting)
        stuck = pt.WsClient(p.port, rcvbuf=2048)  # never reads
        reader = self.client(p)
        pt.wait_for('the stuck page dropped',
                    lambda: 'dropped a page: it stopped reading' in p.err_text(), timeout=30)
        with self.assertRaises((EOFError, ConnectionError)):
            for _ in range(100000):
                stuck.recv(0.5)
        # The reading page still gets new values.
        first = reader.until('a value', lambda m: m['t'] == 'values')
        later = reader.until('a later value', lambda m: m['t'] == 'values' and any(
            v['id'] == 'd0' and v.get('text') != first['list'][0].get('text') for v in m['list']))
        self.assertTrue(later)
        stuck.close()
        reader.close()

    def test_a_page_opened_later_gets_the_trends_history(self):
        p = self.panel('--baud', '115200', sim_opts=['--tick=20', '--count=D0'])
        first = self.client(p)
        # Five changes seen by the first page, however fast the build runs
        # (an emulated one reads the line several times slower).
        seen = set()

        def changes(m):
            if m['t'] == 'values':
                seen.update(v['text'] for v in m['list'] if v['id'] == 'tr' and v.get('read'))
            return len(seen) >= 5

        first.until('five changes of the trend', changes, timeout=30)
        later = pt.WsClient(p.port)
        h = later.until('history', lambda m: m['t'] == 'history' and m['id'] == 'tr')
        values = [v for _, v in h['points']]
        times = [t for t, _ in h['points']]
        self.assertGreaterEqual(len(values), 5)
        self.assertEqual(values, sorted(values))  # a counter only goes up
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(h['now'] - times[0], 60000 + 1000)
        first.close()
        later.close()

    def test_once_the_simulator_ended_writes_fail_at_once(self):
        p = self.panel()
        c = self.client(p)
        c.until('a value', lambda m: m['t'] == 'values' and any(v.get('read') for v in m['list']))
        # The built-in simulator is qenpanel's child; it is stopped by its pid.
        with open('/proc/%d/task/%d/children' % (p.proc.pid, p.proc.pid)) as f:
            sim_pid = int(f.read().split()[0])
        os.kill(sim_pid, signal.SIGTERM)
        line = c.until('line stopped', lambda m: m['t'] == 'line' and m['state'] == 'stopped')
        self.assertEqual(line['text'], 'the simulator ended')
        c.send({'t': 'write', 'req': 7, 'id': 'flag', 'value': 1})
        states = [c.until('write', lambda m: m['t'] == 'write')['state'] for _ in range(2)]
        self.assertEqual(states, ['pending', 'failed'])
        c.close()

    def test_writes_need_the_token_from_the_file(self):
        token = os.path.join(self.work, 'token')
        with open(token, 'w') as f:
            f.write('s3cret\n')
        p = self.panel('--token-file', token)
        c = self.client(p)
        hello = c.hello
        self.assertTrue(hello['needToken'])
        self.assertFalse(hello['authorised'])
        r = self.write(c, 1, 'flag', 1)
        self.assertEqual((r['state'], r['text']), ('refused', "writes need the panel's token"))
        c.send({'t': 'save', 'req': 2, 'project': PROJECT})
        r = c.until('saved', lambda m: m['t'] == 'saved')
        self.assertEqual((r['ok'], r['text']), (False, "writes need the panel's token"))
        c.send({'t': 'auth', 'token': 's3cret!'})
        self.assertEqual(c.until('auth', lambda m: m['t'] == 'auth')['text'], 'wrong token')

        # The right token after a wrong one is taken once the peer's wait is over.
        def right():
            c.send({'t': 'auth', 'token': 's3cret'})
            return c.until('auth', lambda m: m['t'] == 'auth')['ok']

        pt.wait_for('the right token', right, timeout=5, step=0.2)
        self.assertEqual(self.write(c, 3, 'flag', 1)['state'], 'ok')
        c.close()

    def test_view_only_refuses_writes_and_saving(self):
        p = self.panel('--view-only')
        c = self.client(p)
        hello = c.hello
        self.assertTrue(hello['viewOnly'])
        r = self.write(c, 1, 'set', 3)
        self.assertEqual((r['state'], r['text']), ('refused', 'the panel is view-only'))
        c.send({'t': 'save', 'req': 2, 'project': PROJECT})
        self.assertFalse(c.until('saved', lambda m: m['t'] == 'saved')['ok'])
        c.close()

    def test_refused_writes_name_why(self):
        p = self.panel()
        c = self.client(p)
        for value, wid, text in ((10, 'set', '10 is above the highest value, 9'),
                                 (-1, 'set', '-1 is below the lowest value, 0'),
                                 (1.5, 'set', 'the value must be a whole number'),
                                 (2, 'flag', 'a bit takes 0 or 1'),
                                 (1, 'd0', "no widget 'd0' to write on this screen"),
                                 (1, 'nope', "no widget 'nope' to write on this screen")):
            r = self.write(c, 1, wid, value)
            self.assertEqual((r['state'], r['text']), ('refused', text))
        self.assertEqual(self.write(c, 2, 'set', 9)['state'], 'ok')
        c.close()

    def test_a_page_cannot_queue_writes_without_end(self):
        p = self.panel('--baud', '300')  # each write takes the slow line's time
        c = self.client(p)
        for req in range(1, 66):
            c.send({'t': 'write', 'req': req, 'id': 'set', 'value': req % 10})
        r = c.until('write 65', lambda m: m['t'] == 'write' and m['req'] == 65)
        self.assertEqual((r['state'], r['text']),
                         ('refused', '64 writes of this page are still open'))
        c.close()

    def test_http_serves_the_page_and_refuses_foreign_origins(self):
        p = self.panel()
        conn = http.client.HTTPConnection('127.0.0.1', p.port, timeout=5)
        conn.request('GET', '/')
        r = conn.getresponse()
        body = r.read()
        self.assertEqual(r.status, 200)
        self.assertIn(b'<script src="panel.js">', body)
        self.assertIn("connect-src 'self'", r.getheader('Content-Security-Policy'))
        for path, status in (('/panel.js', 200), ('/panel.css', 200), ('/../etc/passwd', 404),
                             ('/project.json', 404)):
            conn = http.client.HTTPConnection('127.0.0.1', p.port, timeout=5)
            conn.request('GET', path)
            self.assertEqual(conn.getresponse().status, status, path)
        foreign = pt.WsClient(p.port, origin='http://example.invalid')
        self.assertIn('403', foreign.status)
        foreign.close()
        same = pt.WsClient(p.port, origin='http://127.0.0.1:%d' % p.port)
        self.assertIn('101', same.status)
        same.close()

    def test_at_log_level_warning_the_line_coming_up_is_not_logged(self):
        p = self.panel('--log-level', 'warning')
        c = self.client(p)
        # The panel logs the line's state before it tells the pages.
        c.until('line ok', lambda m: m['t'] == 'line' and m['state'] == 'ok')
        c.close()
        self.assertNotIn('line ok', p.err_text())

    def test_help_version_and_usage_errors_answer_without_serving(self):
        hint = "\nTry 'qenpanel --help'.\n"
        cases = [
            (['--version'], 0, r'qenpanel \d+\.\d+\.\d+\n', ''),
            (['--help'], 0, r'usage: qenpanel --project FILE \[options\]\n(.*\n)*', ''),
            (['--project', self.project, 'stray'], 2, '',
             "qenpanel: unknown argument 'stray'" + hint),
            (['--lang', 'en'], 2, '', 'qenpanel: --project FILE is needed' + hint),
            (['--project', self.project, '--log-level', 'quiet'], 2, '',
             "qenpanel: --log-level: 'quiet' is not error, warning, notice, info or debug" +
             hint),
            (['--project', self.project, '--port', '/dev/null', '--sim', ARGS.plcsim], 2, '',
             'qenpanel: --sim and --sim-opt are for the built-in simulator, not for --port' +
             hint),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = subprocess.run(pt.command([ARGS.qenpanel] + args), capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(re.fullmatch(out, r.stdout), r.stdout)
                self.assertEqual(r.stderr, err)

    def test_a_project_that_fails_to_load_stops_the_start(self):
        bad = os.path.join(self.work, 'bad.json')
        with open(bad, 'w') as f:
            json.dump({'screens': [{'id': 's', 'widgets': [
                {'id': 'w', 'type': 'display', 'address': 'D8000'}]}]}, f)
        r = subprocess.run(pt.command([ARGS.qenpanel, '--project', bad, '--driver', ARGS.driver,
                                       '--sim', ARGS.plcsim, '--lang', 'zh', '--listen',
                                       '127.0.0.1:0']),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.strip(), "qenpanel: %s: screen 's' widget 'w' (D8000): "
                         "地址格式:dddd, 范围:0~7999" % bad)


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
