"""qenpanel against hostile or careless clients and a line that comes and
goes, without a browser: raw sockets and WebSocket clients, plcsim over TCP
(killed, restarted, paused), memory read from /proc."""
# SPDX-License-Identifier: MIT
import hashlib
import http.client
import json
import os
import signal
import socket
import sys
import threading
import time

import panelTest as pt

ARGS = None
MB = 1024 * 1024
# Whatever clients send, the panel stays below this (resident memory).
MEMORY_BOUND = 64 * MB

PROJECT = {'title': 'safety', 'screens': [
    {'id': 'main', 'columns': 8, 'rows': 4, 'widgets': [
        {'id': 'count', 'type': 'display', 'address': 'D0', 'x': 0, 'y': 0},
        {'id': 'start', 'type': 'push', 'address': 'M10', 'x': 1, 'y': 0},
        {'id': 'short', 'type': 'push', 'address': 'M11', 'maxPressMs': 400, 'x': 2, 'y': 0},
        {'id': 'm10', 'type': 'lamp', 'address': 'M10', 'x': 3, 'y': 0},
        {'id': 'm11', 'type': 'lamp', 'address': 'M11', 'x': 4, 'y': 0},
        {'id': 'set', 'type': 'entry', 'address': 'D30', 'min': 0, 'max': 9999, 'x': 0, 'y': 1},
        {'id': 'd30', 'type': 'display', 'address': 'D30', 'x': 1, 'y': 1},
        {'id': 'tr30', 'type': 'trend', 'address': 'D30', 'minutes': 1, 'x': 2, 'y': 1, 'w': 2},
        {'id': 'tr0', 'type': 'trend', 'address': 'D0', 'minutes': 1, 'x': 4, 'y': 1, 'w': 2}]},
    {'id': 'other', 'columns': 8, 'rows': 4, 'widgets': [
        {'id': 'far', 'type': 'display', 'address': 'D500', 'x': 0, 'y': 0}]}]}


def rss(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) * 1024
    return 0


def sanitized(pid):
    """Whether the program runs under a sanitizer, which keeps freed memory
    aside on purpose: its resident size says nothing about the panel's."""
    with open('/proc/%d/maps' % pid) as f:
        return any('libasan' in line or 'libtsan' in line for line in f)


def http_status(port, path='/', host=None):
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    conn.putrequest('GET', path, skip_host=True)
    conn.putheader('Host', '127.0.0.1:%d' % port if host is None else host)
    conn.endheaders()
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


class Safety(pt.PanelProcesses):
    PROJECT = PROJECT
    PREFIX = 'qenpanel-safety-'

    def assertMemoryBelow(self, pid, bound):
        if not sanitized(pid):
            self.assertLess(rss(pid), bound)

    def tcp_plcsim(self, port=0, extra=()):
        """plcsim serving TCP; its port."""
        log = os.path.join(self.work, 'plcsim-%d.log' % len(self.children))
        sim = pt.Child([ARGS.plcsim, '--listen', '127.0.0.1:%d' % port, *extra], log)
        self.children.insert(0, sim)
        self.assertTrue(sim.first.startswith('listening '), sim.first)
        sim.port = int(sim.first.rsplit(':', 1)[1])
        return sim

    def write(self, c, req, wid, value, timeout=10):
        c.send({'t': 'write', 'req': req, 'id': wid, 'value': value})
        return c.until('write %d' % req, lambda m: m['t'] == 'write' and m['req'] == req and
                       m['state'] != 'pending', timeout)

    def value_of(self, c, wid, pred, what, timeout=10):
        return c.until(what, lambda m: m['t'] == 'values' and any(
            v['id'] == wid and pred(v) for v in m['list']), timeout)

    # -- who may connect

    def test_only_names_of_this_panel_are_served(self):
        p = self.panel('--allow-host', 'panel.example')
        port = p.port
        for host, status in (('127.0.0.1:%d' % port, 200), ('localhost:%d' % port, 200),
                             ('LOCALHOST.:%d' % port, 200), ('panel.example:%d' % port, 200),
                             ('[::1]:%d' % port, 200), ('evil.example:%d' % port, 403),
                             ('127.0.0.1.evil.example:%d' % port, 403), ('', 403)):
            with self.subTest(host=host):
                self.assertEqual(http_status(port, '/', host), status)
        # A page of another site that reaches the panel under its own name.
        for kw, status in ((dict(host='evil.example:%d' % port), '403'),
                           (dict(host='evil.example:%d' % port,
                                 origin='http://127.0.0.1:%d' % port), '403'),
                           (dict(origin=None), '403'),
                           (dict(origin='null'), '403'),
                           (dict(origin='http://localhost:%d' % port), '403'),
                           (dict(host='localhost:%d' % port), '101'),
                           (dict(host='panel.example:%d' % port), '101')):
            with self.subTest(**kw):
                c = pt.WsClient(port, **kw)
                self.assertIn(status, c.status)
                c.close()

    def test_frames_and_messages_are_capped_before_the_token(self):
        token = os.path.join(self.work, 'token')
        with open(token, 'w') as f:
            f.write('t' * 40 + '\n')
        p = self.panel('--token-file', token)
        base = rss(p.proc.pid)
        # Frames that say they are 3 MB or 2 GB long, and a message of many
        # frames that never ends: each is closed after a few hundred KiB.
        socks = []
        for length in (3 * MB,) * 4 + (2047 * MB,):
            c = self.client(p)
            c.sock.sendall(pt.frame(1, b'', length))
            socks.append(c)
        chunk = os.urandom(64 * 1024)
        for c in socks:
            with self.assertRaises((EOFError, ConnectionError, OSError)):
                for _ in range(40):
                    c.sock.sendall(chunk)
                c.until('close', lambda m: False, 2)
        fragments = self.client(p)
        with self.assertRaises((EOFError, ConnectionError, OSError)):
            fragments.sock.sendall(pt.frame(1, b'x' * 100000, fin=False))
            for _ in range(50):
                fragments.sock.sendall(pt.frame(0, b'x' * 100000, fin=False))
            fragments.until('close', lambda m: False, 5)
        self.assertMemoryBelow(p.proc.pid, max(MEMORY_BOUND, base + 16 * MB))
        # The panel still serves a page.
        self.client(p)

    def test_guesses_are_slowed_per_peer(self):
        token = os.path.join(self.work, 'token')
        with open(token, 'w') as f:
            f.write('right-token\n')
        p = self.panel('--token-file', token)
        c = self.client(p)
        started = time.monotonic()
        for i in range(200):
            c.send({'t': 'auth', 'token': 'guess%d' % i})
        answers = [c.until('auth', lambda m: m['t'] == 'auth') for _ in range(200)]
        checked = [a for a in answers if a['text'] == 'wrong token']
        self.assertEqual(len(checked), 1, answers[:3])
        self.assertTrue(all(a['text'].startswith('too many wrong tokens; try again in')
                            for a in answers if a not in checked))
        # Another connection from the same peer waits as well.
        other = self.client(p)
        other.send({'t': 'auth', 'token': 'right-token'})
        self.assertFalse(other.until('auth', lambda m: m['t'] == 'auth')['ok'])

        def right():
            other.send({'t': 'auth', 'token': 'right-token'})
            return other.until('auth', lambda m: m['t'] == 'auth')['ok']

        pt.wait_for('the right token after the wait', right, timeout=5, step=0.2)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)

    def test_beyond_loopback_the_token_is_long_or_made_up(self):
        short = os.path.join(self.work, 'short')
        with open(short, 'w') as f:
            f.write('s3cret\n')
        r = pt.subprocess.run(pt.command([ARGS.qenpanel, '--project', self.project, '--listen',
                                          '0.0.0.0:0', '--driver', ARGS.driver, '--sim',
                                          ARGS.plcsim, '--token-file', short]),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn('a token of at least 32 characters is needed', r.stderr)
        p = pt.start_panel(ARGS.qenpanel, ARGS.driver, self.project, self.work,
                           ['--sim', ARGS.plcsim], ['--listen', '0.0.0.0:0'])
        p.url = p.url.replace('0.0.0.0', '127.0.0.1')
        self.children.append(p)
        p.read_line()
        made = p.read_line()
        self.assertRegex(made, r'^qenpanel: token [0-9a-f]{32} \(')
        token = made.split()[2]
        c = self.client(p)
        self.assertEqual(self.write(c, 1, 'set', 5)['state'], 'refused')
        c.send({'t': 'auth', 'token': token})
        self.assertTrue(c.until('auth', lambda m: m['t'] == 'auth')['ok'])
        self.assertEqual(self.write(c, 2, 'set', 5)['state'], 'ok')

    def test_a_new_page_gets_in_and_silent_pages_are_closed(self):
        p = self.panel('--max-clients', '4', '--ping-timeout', '1500')
        silent = [self.client(p, pong=False) for _ in range(4)]
        # The page limit is reached: the new page gets in all the same, and
        # the page silent longest made room.
        late = self.client(p)
        closed = {}
        started = time.monotonic()
        while len(closed) < 4 and time.monotonic() - started < 8:
            late.recv(0.02)  # answers the pings
            for i, s in enumerate(silent):
                if i in closed:
                    continue
                try:
                    s.recv(0.01)
                except (EOFError, ConnectionError):
                    closed[i] = time.monotonic() - started
        self.assertEqual(sorted(closed), [0, 1, 2, 3])
        self.assertLess(closed[0], 1.0)  # made room at once
        self.assertIn('the page limit was reached and it was silent longest', p.err_text())
        self.assertIn('answered no ping for 1500 ms', p.err_text())
        late.until('values still coming', lambda m: m['t'] == 'values')

    def test_slow_headers_never_lock_the_page_out(self):
        p = self.panel()
        slow = []
        for _ in range(130):
            s = socket.create_connection(('127.0.0.1', p.port))
            s.sendall(b'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n')
            slow.append(s)
        try:
            started = time.monotonic()
            served = [http_status(p.port) for _ in range(8)]
            self.assertEqual(served, [200] * 8)
            self.assertLess(time.monotonic() - started, 5)
            # Headers that never end are cut off at their deadline.
            s = socket.create_connection(('127.0.0.1', p.port))
            s.sendall(b'GET / HTTP/1.1\r\n')
            s.settimeout(10)
            started = time.monotonic()
            self.assertEqual(s.recv(100), b'')
            self.assertLess(time.monotonic() - started, 8)
            s.close()
        finally:
            for s in slow:
                s.close()

    # -- what a page may do

    def test_view_only_pages_neither_starve_polling_nor_reload(self):
        p = self.panel('--view-only', '--baud', '115200',
                       sim_opts=['--tick=100', '--count=D0'])
        victim = self.client(p)
        flipper = self.client(p)
        seen = set()
        end = time.monotonic() + 3
        i = 0
        while time.monotonic() < end:
            flipper.send({'t': 'screen', 'index': i % 2})
            i += 1
            while flipper.recv(0):
                pass
            m = victim.recv(0.005)
            if m and m['t'] == 'values':
                seen.update(v.get('text') for v in m['list'] if v['id'] == 'count' and
                            not v['stale'])
        # About 30 changes happened; a starved loop shows one or two.
        self.assertGreater(len(seen), 10)
        victim.send({'t': 'reload', 'req': 1})
        r = victim.until('loaded', lambda m: m['t'] == 'loaded')
        self.assertEqual((r['ok'], r['text']), (False, 'the panel is view-only'))

    def test_trends_survive_a_reload(self):
        p = self.panel(sim_opts=['--tick=20', '--count=D0'])
        c = self.client(p)
        seen = set()

        def five(m):
            if m['t'] == 'values':
                seen.update(v['text'] for v in m['list'] if v['id'] == 'tr0' and not v['stale'])
            return len(seen) >= 5

        c.until('five points', five, timeout=20)
        c.send({'t': 'reload', 'req': 1})
        self.assertTrue(c.until('loaded', lambda m: m['t'] == 'loaded')['ok'])
        h = self.client(p).until('history', lambda m: m['t'] == 'history' and m['id'] == 'tr0')
        self.assertGreaterEqual(len(h['points']), 5)

    # -- writes the operator did not make now

    def test_a_push_button_is_released_when_its_page_goes(self):
        p = self.panel('--ping-timeout', '1500')
        watch = self.client(p)
        for how in ('close', 'hang'):
            with self.subTest(how=how):
                presser = self.client(p, pong=how != 'hang')
                self.assertEqual(self.write(presser, 1, 'start', 1)['state'], 'ok')
                self.value_of(watch, 'm10', lambda v: v.get('n') == 1 and not v['stale'],
                              'M10 on')
                if how == 'close':
                    presser.close()
                else:
                    presser.sock.shutdown(socket.SHUT_RD)  # reads nothing, answers nothing
                self.value_of(watch, 'm10', lambda v: v.get('n') == 0 and not v['stale'],
                              'M10 released', timeout=8)
        pt.wait_for('the releases logged', lambda: p.err_text().count(
            "released push 'start' (M10): its page went") == 2 and
            p.err_text().count('): ok') >= 2)

    def test_a_push_button_is_released_after_its_longest_press(self):
        p = self.panel()
        c = self.client(p)
        pressed = time.monotonic()
        self.assertEqual(self.write(c, 1, 'short', 1)['state'], 'ok')
        r = c.until('released', lambda m: m['t'] == 'released')
        self.assertEqual((r['id'], r['text']), ('short', 'held longer than 400 ms'))
        self.assertGreaterEqual(time.monotonic() - pressed, 0.35)
        self.value_of(c, 'm11', lambda v: v.get('n') == 0 and not v['stale'], 'M11 released')
        pt.wait_for('the release logged', lambda: "released push 'short' (M11): held longer "
                    "than 400 ms: ok" in p.err_text())

    def test_a_write_shows_pending_and_a_failed_one_is_never_shown(self):
        # Half the frames are refused and writes are not retried: many fail.
        p = self.panel('--retries', '0', '--baud', '115200',
                       sim_opts=['--load=' + self.preset('D30 = 7'), '--fault=nak=0.5'])
        c = self.client(p)
        good = {'7'}
        shown = []
        pending = []

        def note(m):
            if m['t'] == 'values':
                for v in m['list']:
                    if v['id'] == 'd30' and v.get('pending'):
                        pending.append(v)
                    elif v['id'] == 'd30' and v['read'] and not v['stale']:
                        shown.append(v['text'])
            return m['t'] == 'write' and m['state'] != 'pending'

        failed = 0
        for i in range(40):
            value = 1000 + i
            c.send({'t': 'write', 'req': i, 'id': 'set', 'value': value})
            r = c.until('write %d' % i, note)
            if r['state'] == 'ok':
                good.add(str(value))
            else:
                failed += 1
        self.assertGreater(failed, 3)
        self.assertTrue(pending)
        self.assertTrue(all(v['stale'] for v in pending))
        self.assertTrue(set(shown) <= good, set(shown) - good)
        h = self.client(p).until('history', lambda m: m['t'] == 'history' and m['id'] == 'tr30')
        # A point without a value marks a gap (the time the value was pending).
        self.assertTrue({str(int(v)) for _, v in h['points'] if v is not None} <= good)

    def preset(self, text):
        path = os.path.join(self.work, 'preset.txt')
        with open(path, 'w') as f:
            f.write(text + '\n')
        return path

    def test_writes_of_pages_that_go_are_bounded_and_never_sent(self):
        p = self.panel('--baud', '300')  # about 1 s per write
        operator = self.client(p)
        base = rss(p.proc.pid)
        for round_ in range(40):
            c = pt.WsClient(p.port)
            c.until('hello', lambda m: m['t'] == 'hello')
            for i in range(60):
                c.send({'t': 'write', 'req': i, 'id': 'set', 'value': 9000 + round_})
            c.close()
        started = time.monotonic()
        r = self.write(operator, 1, 'set', 1234, timeout=20)
        self.assertEqual(r['state'], 'ok')
        self.assertLess(time.monotonic() - started, 15)
        self.assertMemoryBelow(p.proc.pid, base + 16 * MB)
        # No write of a page that has gone lands later.
        late = time.monotonic() + 3
        while time.monotonic() < late:
            m = operator.recv(0.2)
            if m and m['t'] == 'values':
                for v in m['list']:
                    if v['id'] == 'd30' and v['read'] and not v['stale']:
                        self.assertEqual(v['text'], '1234')

    # -- the line comes and goes

    def test_errors_spread_over_time_never_show_the_line_down(self):
        # The seed refuses a quarter of the first 400 frames, never three in
        # a row: the header says line errors, never line down.
        p = self.panel('--retries', '0', '--baud', '115200',
                       sim_opts=['--fault=nak=0.25', '--seed=59'])
        c = self.client(p)
        states = set()

        def note(m):
            if m['t'] == 'line':
                states.add(m['state'])
                return m.get('exchanges', 0) >= 300
            return False

        c.until('300 exchanges', note, timeout=30)
        self.assertIn('errors', states)
        self.assertNotIn('down', states)

    def test_a_silent_plc_shows_the_line_out_of_step(self):
        # A reply is owed: the header says the line is being brought back
        # into step, not that the PLC merely answered wrong.
        p = self.panel('--timeout', '100', sim_opts=['--fail-next=1000000'])
        c = self.client(p)
        c.until('line resync', lambda m: m['t'] == 'line' and m['state'] == 'resync')

    def test_a_value_not_read_again_for_the_stale_time_is_drawn_stale(self):
        # Each reply takes a second; a value is stale 300 ms after its read
        # though the read was good, and fresh again with the next reply.
        p = self.panel('--stale-ms', '300', '--timeout', '3000',
                       sim_opts=['--turnaround=1000'])
        c = self.client(p)
        seen = []

        def note(m):
            if m['t'] == 'values':
                seen.extend((v['read'], v['stale']) for v in m['list'] if v['id'] == 'count')
            return (True, False) in seen and (True, True) in seen[seen.index((True, False)):]

        c.until('count fresh, then aged', note, timeout=10)

    def test_a_write_that_waits_too_long_behind_another_is_never_sent(self):
        # The PLC stops answering while a write is out: the one behind it
        # fails once it has waited the panel's limit, and the PLC that
        # answers again later never gets it.
        dump = os.path.join(self.work, 'late.txt')
        sim = self.tcp_plcsim(extra=['--dump', dump])
        p = self.panel('--timeout', '6000', line=['--port', 'tcp://127.0.0.1:%d' % sim.port])
        c = self.client(p)
        self.value_of(c, 'd30', lambda v: v['read'] and not v['stale'], 'd30 read')
        os.kill(sim.proc.pid, signal.SIGSTOP)
        try:
            c.send({'t': 'write', 'req': 1, 'id': 'set', 'value': 1111})
            c.send({'t': 'write', 'req': 2, 'id': 'set', 'value': 2222})
            r = c.until('write 2', lambda m: m['t'] == 'write' and m['req'] == 2 and
                        m['state'] != 'pending', 25)
        finally:
            os.kill(sim.proc.pid, signal.SIGCONT)
        self.assertEqual(r['state'], 'failed')
        self.assertIn('waited', r.get('text', ''))
        c.until('write 1', lambda m: m['t'] == 'write' and m['req'] == 1 and
                m['state'] != 'pending', 40)
        self.assertEqual(sim.stop(), 0)
        self.children.remove(sim)
        self.assertNotIn('D30 = 2222', open(dump).read())

    def test_the_line_is_opened_again_after_a_restart_and_a_pause(self):
        sim = self.tcp_plcsim(extra=['--tick=50', '--count=D0'])
        port = sim.port
        p = self.panel(line=['--port', 'tcp://127.0.0.1:%d' % port, '--baud', '115200'])
        c = self.client(p)

        def fresh(within):
            last = None
            end = time.monotonic() + within
            while time.monotonic() < end:
                m = c.recv(0.5)
                if m and m['t'] == 'values':
                    for v in m['list']:
                        if v['id'] == 'count' and v['read'] and not v['stale']:
                            if last is not None and v['text'] != last:
                                return True
                            last = v['text']
            raise AssertionError('no fresh values within %s s' % within)

        fresh(10)
        self.assertEqual(sim.stop(), 0)
        self.children.remove(sim)
        c.until('line lost', lambda m: m['t'] == 'line' and m['state'] == 'lost')
        sim = self.tcp_plcsim(port, extra=['--tick=50', '--count=D0'])
        fresh(15)
        for pause in (0.5, 9):
            with self.subTest(pause=pause):
                os.kill(sim.proc.pid, signal.SIGSTOP)
                time.sleep(pause)  # the pause is what is being tested
                os.kill(sim.proc.pid, signal.SIGCONT)
                fresh(15)
        err = p.err_text()
        # Each change of the line's state is logged once.
        self.assertEqual(err.count('qenpanel: line lost: '), 1, err)
        states = [line.split(':')[1] for line in err.splitlines()
                  if line.startswith('qenpanel: line ') and 'not opened' not in line]
        self.assertTrue(all(a != b for a, b in zip(states, states[1:])), err)

    def test_a_flooding_line_is_opened_again_less_and_less_often(self):
        # A peer that accepts and floods each connection with bytes that
        # form no reply: every run ends flooded before a good exchange.
        srv = socket.socket()
        srv.bind(('127.0.0.1', 0))
        srv.listen(16)
        accepted = []
        peers = []

        def flood(s):
            try:
                while True:
                    s.sendall(b'\x55' * 4096)
            except OSError:
                pass

        def serve():
            while True:
                try:
                    s, _ = srv.accept()
                except OSError:
                    return
                accepted.append(time.monotonic())
                peers.append(s)
                threading.Thread(target=flood, args=(s,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        p = self.panel(line=['--port', 'tcp://127.0.0.1:%d' % srv.getsockname()[1], '--baud',
                             '115200'])
        c = self.client(p)
        c.until('line lost', lambda m: m['t'] == 'line' and m['state'] == 'lost' and
                'floods' in m['text'])
        pt.wait_for('four connections', lambda: len(accepted) >= 4, timeout=10)
        gaps = [b - a for a, b in zip(accepted, accepted[1:])]
        # 250 ms, then doubling: never back every 250 ms for ever.
        self.assertGreater(gaps[2], 2 * gaps[0], gaps)
        srv.close()
        for s in peers:
            s.close()
        self.assertIn('qenpanel: line lost: the line floods with bytes that form no reply',
                      p.err_text())

    def test_the_largest_project_reaches_every_page_and_memory_stays_bounded(self):
        # As the panel writes it back: every field given.
        big = {'title': 'big', 'screens': [{'id': 's%d' % s, 'title': '', 'columns': 64,
                                            'rows': 8, 'widgets': [
            {'id': 'w%d_%03d' % (s, i), 'type': 'display', 'address': 'D%d' % i,
             'label': 'L' * 40, 'x': i % 64, 'y': i // 64, 'w': 1, 'h': 1}
            for i in range(512)]} for s in range(3)]}
        text = json.dumps(big, separators=(',', ':'))
        while len(text) > 190 * 1024:
            big['screens'][-1]['widgets'].pop()
            text = json.dumps(big, separators=(',', ':'))
        with open(self.project, 'w') as f:
            f.write(text)
        # Pages that read nothing while the saves run must stay: on a slow
        # machine three saves of this size outlast the default ping timeout.
        p = self.panel('--client-backlog', '16', '--ping-timeout', '600000')
        try:
            pages = [self.client(p) for _ in range(3)]
        except AssertionError:
            raise AssertionError(p.err_text())
        stuck = [pt.WsClient(p.port, rcvbuf=4096) for _ in range(30)]
        self.clients += stuck
        base = rss(p.proc.pid)
        for i in range(3):
            with open(self.project, 'rb') as f:
                disk = hashlib.sha256(f.read()).hexdigest()
            pages[0].send({'t': 'save', 'req': i, 'project': big, 'base': disk})
            r = pages[0].until('saved', lambda m: m['t'] == 'saved')
            self.assertTrue(r['ok'], r['text'])
        for c in pages[1:]:
            try:
                h = c.until('the new project', lambda m: m['t'] == 'hello' and
                            m['projectVersion'] == 4, timeout=20)
            except EOFError as e:
                raise AssertionError('%s; the panel said:\n%s' % (e, p.err_text()))
            self.assertEqual(len(h['project']['screens']), 3)
        print('resident with 30 stuck pages and 3 saves: %.1f MB' % (rss(p.proc.pid) / MB),
              file=sys.stderr)
        self.assertMemoryBelow(p.proc.pid, max(MEMORY_BOUND, base + 24 * MB))
        # One byte more is refused at the start, with the limit named.
        big['title'] = 'x' * (200 * 1024)
        with open(self.project, 'w') as f:
            json.dump(big, f)
        r = pt.subprocess.run(pt.command([ARGS.qenpanel, '--project', self.project, '--driver',
                                          ARGS.driver, '--sim', ARGS.plcsim, '--listen',
                                          '127.0.0.1:0']),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn('bytes as the page gets it; at most 196608', r.stderr)

    def test_copies_never_land_below_an_area(self):
        p = self.panel()
        c = self.client(p)
        for address, step in (('D0', -1), ('M0', -1), ('X0', -1), ('D100', -100)):
            with self.subTest(address=address):
                kind = 'lamp' if address[0] in 'MX' else 'display'
                c.send({'t': 'copies', 'req': 1, 'copies': 3, 'step': step, 'lang': 'en',
                        'widget': {'id': 'x', 'type': kind, 'address': address}})
                r = c.until('copies', lambda m: m['t'] == 'copies')
                if not r['ok']:
                    self.assertTrue(r['text'])
                # Whatever is placed passes the driver's own check, for a
                # widget of the source's kind (a bit area takes no display).
                for a in r['addresses']:
                    c.send({'t': 'check', 'req': 2, 'lang': 'en',
                            'widget': {'id': 'x', 'type': kind, 'address': a}})
                    self.assertTrue(c.until('check', lambda m: m['t'] == 'check')['ok'], a)


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
