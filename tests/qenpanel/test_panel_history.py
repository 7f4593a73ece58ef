"""qenpanel's history file (SQLite through Qt SQL): alarm events and trend
samples outlive a restart, a page reads the alarm history back page by
page, and a file that is locked, damaged or has no folder is said, with
the panel running on without history. Raw WebSocket clients against the
panel's built-in simulator; each panel is stopped by its pid."""
# SPDX-License-Identifier: MIT
import os
import sys
import tempfile

import panelTest as pt

ARGS = None

PROJECT = {
    'title': 'History test',
    'screens': [{'id': 'main', 'columns': 4, 'rows': 2, 'widgets': [
        {'id': 'count', 'type': 'trend', 'address': 'D0', 'minutes': 60, 'w': 2, 'h': 2},
        {'id': 'run', 'type': 'toggle', 'address': 'M5', 'x': 2},
    ]}],
    'alarms': [
        {'id': 'stopped', 'type': 'bit', 'address': 'M5', 'activeOn': 0, 'text': 'Stopped'},
    ],
}


class History(pt.PanelProcesses):
    PROJECT = PROJECT
    PREFIX = 'qenpanel-history-'
    # A test's own stops check the status; what is left is only stopped.
    CHECK_EXIT = False

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.work, 'history.db')

    def panel(self, db):
        # Each panel its own folder for its standard error.
        where = tempfile.mkdtemp(dir=self.work)
        p = pt.start_panel(ARGS.qenpanel, ARGS.driver, self.project, where,
                           ['--sim', ARGS.plcsim, '--sim-opt', '--count=D0',
                            '--sim-opt', '--tick=20'], ['--history', db])
        self.children.append(p)
        return p

    def stop(self, panel):
        self.assertEqual(panel.stop(), 0, panel.err_text())
        self.children.remove(panel)

    def test_alarms_and_trends_outlive_a_restart(self):
        p = self.panel(self.db)
        c = self.client(p)
        hello = c.hello
        self.assertEqual(hello['history'], 'history in %s (new)' % self.db)
        c.until('the alarm raised', lambda m: m['t'] == 'alarms' and m['list'] and
                m['list'][0]['state'] == 'active')
        c.send({'t': 'ack', 'req': 1, 'id': 'stopped'})
        c.until('acknowledged', lambda m: m['t'] == 'ack')
        seen = set()

        def ten(m):
            if m['t'] == 'values':
                seen.update(v['text'] for v in m['list'] if v['id'] == 'count' and not v['stale'])
            return len(seen) >= 10
        c.until('ten samples', ten)
        # Cleared by a write: the alarm's third event.
        c.send({'t': 'write', 'req': 2, 'id': 'run', 'value': 1})
        c.until('cleared', lambda m: m['t'] == 'alarms' and not m['list'])
        self.stop(p)

        p = self.panel(self.db)
        c = self.client(p)
        hello = c.hello
        self.assertEqual(hello['history'], 'history in %s' % self.db)
        h = c.until('history', lambda m: m['t'] == 'history' and m['id'] == 'count')
        values = [v for _, v in h['points'] if v is not None]
        self.assertTrue({'%d' % v for v in values} >= seen, (values, seen))
        # The time the panel was not running is a gap, not a held value.
        self.assertIn(None, [v for _, v in h['points']])
        c.send({'t': 'alarmHistory', 'req': 3, 'before': 0})
        r = c.until('alarm history', lambda m: m['t'] == 'alarmHistory')
        self.assertTrue(r['on'])
        rows = [(e['alarm'], e['event'], e['by'], e['text']) for e in r['rows']]
        # This panel's own simulator starts again with M5 at 0, so the alarm
        # may already be raised anew, newest first, by the time of the ask.
        if len(rows) == 4 and rows[0] == ('stopped', 'raised', '', 'Stopped'):
            rows = rows[1:]
        self.assertEqual(rows,
                         [('stopped', 'cleared', '', 'Stopped'),
                          ('stopped', 'acknowledged', '127.0.0.1', 'Stopped'),
                          ('stopped', 'raised', '', 'Stopped')])
        self.assertFalse(r['more'])

    def test_a_file_that_cannot_be_used_leaves_the_panel_running_without_history(self):
        first = self.panel(self.db)
        self.client(first)
        damaged = os.path.join(self.work, 'damaged.db')
        with open(damaged, 'wb') as f:
            f.write(b'SQLite format 3\x00' + b'\xff' * 4000)
        for db, why in ((self.db, 'in use by another program'),
                        (damaged, 'not a history file'),
                        (os.path.join(self.work, 'no', 'such.db'), 'its folder')):
            with self.subTest(db=db):
                p = self.panel(db)
                c = self.client(p)
                hello = c.hello
                self.assertTrue(hello['history'].startswith('history off: %s: ' % db), hello)
                self.assertIn(why, hello['history'])
                self.assertIn('qenpanel: history off: %s: ' % db, p.err_text())
                # The panel runs on: values come, and the alarm history says it is off.
                c.until('a value', lambda m: m['t'] == 'values' and any(
                    v['id'] == 'count' and v['read'] for v in m['list']))
                c.send({'t': 'alarmHistory', 'req': 1, 'before': 0})
                r = c.until('alarm history', lambda m: m['t'] == 'alarmHistory')
                self.assertEqual((r['on'], r['rows']), (False, []))
                self.stop(p)
        with open(damaged, 'rb') as f:
            self.assertEqual(f.read(16), b'SQLite format 3\x00')


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
