"""qenpanel as an operator uses it, in headless Chromium through Selenium
against plcsim on a pseudo-terminal: engineering units, lamps' colours and
texts, names for assistive technology, contrast, the panel's own screen
sizes, write results on every page, trends' time axis and gaps. One browser
session for the whole file; screenshots go to the artifact directory."""
# SPDX-License-Identifier: MIT
import os
import sys
import time

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

import panelTest as pt

ARGS = None

PRESET = """
M1 = 1
D40 = 1234
D41 = 400
D100 = 7
"""

PROJECT = {
    'title': 'Operator test',
    'screens': [
        {'id': 'ops', 'title': 'Operation', 'columns': 8, 'rows': 4, 'widgets': [
            {'id': 'force', 'type': 'display', 'label': 'Press force', 'address': 'D40',
             'scale': 0.1, 'decimals': 1, 'unit': 'kN', 'x': 0, 'y': 0, 'w': 2},
            {'id': 'temp', 'type': 'entry', 'label': 'Oven set point', 'address': 'D41',
             'scale': 0.1, 'offset': -40, 'min': -40, 'max': 60, 'unit': '°C',
             'x': 2, 'y': 0, 'w': 2},
            {'id': 'tempraw', 'type': 'display', 'label': 'Set point, raw', 'address': 'D41',
             'x': 4, 'y': 0, 'w': 2},
            {'id': 'run', 'type': 'lamp', 'label': 'Running', 'address': 'M0', 'x': 6, 'y': 0},
            {'id': 'fault', 'type': 'lamp', 'label': 'Fault', 'address': 'M1',
             'onColor': '#e53935', 'onText': 'FAULT', 'offText': 'ok', 'x': 7, 'y': 0},
            {'id': 'bits', 'type': 'display', 'label': 'Status word', 'address': 'D42',
             'format': 'bin', 'x': 0, 'y': 1, 'w': 2},
            {'id': 'tog', 'type': 'toggle', 'label': 'Conveyor', 'address': 'M5', 'x': 2, 'y': 1},
            {'id': 'push', 'type': 'push', 'label': 'Start', 'address': 'M10', 'x': 3, 'y': 1},
            {'id': 'speed', 'type': 'entry', 'label': 'Line speed', 'address': 'D43', 'min': 0,
             'max': 100, 'confirm': 'Change the line speed?', 'x': 4, 'y': 1, 'w': 2},
            {'id': 'speedshown', 'type': 'display', 'label': 'Line speed now, a long label',
             'address': 'D43', 'x': 6, 'y': 1, 'w': 2},
            {'id': 'trend', 'type': 'trend', 'label': 'Count', 'address': 'D100', 'minutes': 1,
             'x': 0, 'y': 2, 'w': 4, 'h': 2},
        ]},
        {'id': 'more', 'title': 'More', 'columns': 4, 'rows': 2, 'widgets': [
            {'id': 'count', 'type': 'display', 'label': 'Count', 'address': 'D100'},
        ]},
    ],
    'alarms': [
        {'id': 'press-fault', 'type': 'bit', 'address': 'M1', 'priority': 1,
         'text': {'en': 'Press fault', 'zh': '压机故障'}},
        {'id': 'force-high', 'type': 'limit', 'address': 'D40', 'scale': 0.1, 'above': 100,
         'hysteresis': 5, 'priority': 2, 'text': 'Force too high'},
        {'id': 'conveyor-off', 'type': 'bit', 'address': 'M5', 'activeOn': 0, 'priority': 3,
         'text': 'Conveyor stopped'},
        {'id': 'speed-low', 'type': 'limit', 'address': 'D43', 'below': 5, 'priority': 4,
         'ack': False, 'text': 'Line speed low'},
    ],
}

# Every visible text's contrast against what is behind it (WCAG 2's ratio),
# the background blended up from the first opaque one.
LOW_CONTRAST_JS = r'''
const rgba = (c) => { const p = c.match(/[\d.]+/g).map(Number); return p.length > 3 ? p : p.concat(1); };
const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
const lum = (c) => { const l = c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92
  : ((v + 0.055) / 1.055) ** 2.4)); return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]; };
const low = [];
for (const e of document.querySelectorAll('body *')) {
  const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const s = getComputedStyle(e);
  if (!own || !e.getClientRects().length || s.visibility !== 'visible') continue;
  const layers = [];
  for (let n = e; n; n = n.parentElement) {
    const c = rgba(getComputedStyle(n).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let bg = [255, 255, 255];
  for (const c of layers.reverse()) bg = over(c, bg);
  const fg = over(rgba(s.color), bg);
  const a = lum(fg), b = lum(bg);
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) low.push(`${e.tagName}.${e.className} '${e.textContent.trim().slice(0, 30)}': ${ratio.toFixed(2)}`);
}
return low;
'''

# What is cut off or needs a horizontal scroll at the page's size.
NOT_FITTING_JS = r'''
const out = [];
const root = document.documentElement;
if (root.scrollWidth > innerWidth) out.push(`the page is ${root.scrollWidth} px wide in ${innerWidth}`);
for (const e of document.querySelectorAll('#bar *')) {
  if (e.getClientRects().length && e.getBoundingClientRect().right > innerWidth + 0.5) out.push(`#${e.id || e.className} leaves the header`);
}
for (const d of document.querySelectorAll('#screen .widget')) {
  const r = d.getBoundingClientRect();
  const id = d.dataset.id;
  if (r.right > innerWidth + 0.5 || r.left < -0.5) out.push(`${id} leaves the page`);
  for (const e of d.querySelectorAll('*')) {
    if (!e.getClientRects().length) continue;
    const q = e.getBoundingClientRect();
    if (q.right > r.right + 0.5 || q.left < r.left - 0.5 || q.bottom > r.bottom + 0.5) out.push(`${id} .${e.className} sticks out`);
    if (!['INPUT', 'CANVAS', 'SELECT'].includes(e.tagName) && e.scrollWidth > e.clientWidth + 1) out.push(`${id} .${e.className} is cut: ${e.scrollWidth} in ${e.clientWidth}`);
  }
  const l = d.querySelector('.label').getBoundingClientRect();
  const a = d.querySelector('.addr').getBoundingClientRect();
  if (l.right > a.left && l.left < a.right && l.bottom > a.top && l.top < a.bottom) out.push(`${id}: the label runs over the address`);
}
return out;
'''


class OperatorPanel(pt.BrowserSession):
    maxDiff = None
    PREFIX = 'qenpanel-operator-'
    PRESET = PRESET
    PROJECT = PROJECT
    WINDOW = (1280, 800)

    @classmethod
    def panel_options(cls):
        return ['--stale-ms', '1500', '--history', os.path.join(cls.work, 'history.db')]

    # -- helpers

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(self.artifacts, name + '.png'))

    def wait(self, what, condition, timeout=10):
        return pt.wait_for(what, condition, timeout, ignore=(StaleElementReferenceException,))

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def text_of(self, wid, part='.value'):
        return self.js('const e = document.querySelector(arguments[0]); '
                       'return e ? e.innerText : null', '.widget[data-id="%s"] %s' % (wid, part))

    def wait_text(self, wid, expected, part='.value', timeout=10):
        self.wait('%s %s = %r' % (wid, part, expected),
                  lambda: self.text_of(wid, part) == expected, timeout)

    def wait_status(self, wid, state):
        return self.wait('write status %s at %s' % (state, wid),
                         lambda: (self.text_of(wid, '.status') or '').startswith(state) and
                         self.text_of(wid, '.status'))

    def widget(self, wid):
        return self.browser.find_element(By.CSS_SELECTOR, '.widget[data-id="%s"]' % wid)

    def enter(self, wid, text):
        w = self.widget(wid)
        field = w.find_element(By.CSS_SELECTOR, 'input')
        field.clear()
        field.send_keys(text)
        w.find_element(By.CSS_SELECTOR, 'button').click()

    def viewport(self, width, height):
        self.browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
        self.wait('a %dx%d page' % (width, height),
                  lambda: self.js('return [innerWidth, innerHeight]') == [width, height])

    # -- the cases, in order: they share one simulator, one panel and one browser

    def test_1_values_in_engineering_units(self):
        self.wait_text('force', '123.4')
        self.assertEqual(self.text_of('force', '.unit'), 'kN')
        self.wait_text('temp', '0.00')
        self.enter('temp', '12.3')
        self.wait_status('temp', 'ok')
        self.wait_text('tempraw', '523')
        self.wait_text('temp', '12.30')
        # Refused by the panel, in engineering units, and nothing written.
        for typed, why in (('12.34', '12.34 falls between two steps of 0.1 (12.3 and 12.4)'),
                           ('60.5', '60.50 is above the highest value, 60.00')):
            self.enter('temp', typed)
            self.assertEqual(self.wait_status('temp', 'refused'), 'refused: ' + why)
        self.assertEqual(self.text_of('tempraw'), '523')
        self.shot('operator-units')

    def test_2_lamps_show_colour_and_words_and_every_widget_has_a_name(self):
        self.wait_text('fault', 'FAULT', '.state')
        self.wait_text('run', 'off', '.state')
        colour = lambda wid: self.js('return getComputedStyle(document.querySelector('
                                     '\'.widget[data-id="%s"] .lamp\')).backgroundColor' % wid)
        self.assertEqual(colour('fault'), 'rgb(229, 57, 53)')
        self.assertNotEqual(colour('run'), colour('fault'))
        lamp = self.widget('fault').find_element(By.CSS_SELECTOR, '.lamp')
        self.assertEqual((lamp.get_attribute('role'), lamp.get_attribute('aria-label')),
                         ('img', 'FAULT'))
        self.wait_text('tog', 'OFF', 'button')
        tog = self.widget('tog').find_element(By.CSS_SELECTOR, 'button')
        self.assertEqual((tog.get_attribute('aria-label'), tog.get_attribute('aria-pressed')),
                         ('Conveyor', 'false'))
        tog.click()
        self.wait_status('tog', 'ok')
        self.wait('aria-pressed follows the value', lambda: self.widget('tog').find_element(
            By.CSS_SELECTOR, 'button').get_attribute('aria-pressed') == 'true')
        # Every widget a named group; every control with a name; results announced.
        unnamed = self.js('''return [...document.querySelectorAll('.widget, button, input, canvas')]
            .filter((e) => e.getClientRects().length && !(e.getAttribute('aria-label') ||
              e.textContent.trim() || (e.labels && e.labels.length)))
            .map((e) => e.outerHTML.slice(0, 80));''')
        self.assertEqual(unnamed, [])
        self.assertEqual(self.js('''return [...document.querySelectorAll('.widget')]
            .filter((e) => e.getAttribute('role') !== 'group').length'''), 0)
        self.assertEqual(self.js('return document.getElementById("line").getAttribute("role")'),
                         'status')
        self.assertEqual(self.widget('tog').find_element(By.CSS_SELECTOR, '.status')
                         .get_attribute('role'), 'status')
        self.assertEqual(self.js(LOW_CONTRAST_JS), [])
        self.shot('operator-lamps')

    def test_3_contrast_holds_in_the_editor(self):
        self.browser.find_element(By.ID, 'edit-toggle').click()
        self.click('.widget[data-id="force"]')
        self.wait('the properties', lambda: self.browser.find_element(By.ID, 'props')
                  .is_displayed())
        self.assertEqual(self.js(LOW_CONTRAST_JS), [])
        self.shot('operator-editor')
        self.browser.find_element(By.ID, 'discard').click()
        self.wait_text('force', '123.4')

    def test_4_fits_the_panels_it_runs_on(self):
        self.wait_text('bits', '0' * 16)
        try:
            for width, height in ((800, 480), (480, 800), (1024, 600), (1280, 800)):
                with self.subTest(size='%dx%d' % (width, height)):
                    self.viewport(width, height)
                    # The layout follows the resize event; what still does not fit is named.
                    try:
                        self.wait('everything fits', lambda: not self.js(NOT_FITTING_JS), 3)
                    except AssertionError:
                        pass
                    self.shot('operator-%dx%d' % (width, height))
                    self.assertEqual(self.js(NOT_FITTING_JS), [])
                    self.assertEqual(self.text_of('bits'), '0' * 16)
        finally:
            self.browser.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def test_5_touch_keyboards_and_a_write_that_asks_first(self):
        mode = lambda wid: self.widget(wid).find_element(By.CSS_SELECTOR, 'input') \
            .get_attribute('inputmode')
        # A negative limit needs the minus sign, which a number pad may lack.
        self.assertEqual((mode('speed'), mode('temp')), ('numeric', 'text'))
        dialog = lambda: self.browser.find_element(By.ID, 'dialog')
        self.enter('speed', '42')
        self.wait('the question', lambda: dialog().is_displayed())
        self.assertEqual(self.browser.find_element(By.ID, 'dialog-text').text,
                         'Change the line speed?')
        self.browser.find_element(By.ID, 'dialog-no').click()
        self.assertEqual(self.wait_status('speed', 'cancelled'), 'cancelled: not written')
        n = len(pt.log_frames(self.sim.err_path))
        self.wait('more exchanges', lambda: len(pt.log_frames(self.sim.err_path)) > n + 10)
        self.assertEqual(self.text_of('speedshown'), '0')
        self.enter('speed', '42')
        self.wait('the question again', lambda: dialog().is_displayed())
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait_status('speed', 'ok')
        self.wait_text('speedshown', '42')

    def test_6_write_results_age_on_every_page_that_shows_the_widget(self):
        first = self.browser.current_window_handle
        own = self.js('return window.qenPanel.writeLog')
        # A page opened after the write sees how it went, and how long ago.
        self.browser.switch_to.new_window('tab')
        self.browser.get(self.panel.url)
        self.wait_status('speed', 'ok')
        self.wait('the result\'s age', lambda: (self.text_of('speed', '.result-age') or '')
                  .endswith(' s ago'))
        # This page writes; the first page sees the result as it comes, and it ages.
        self.enter('speed', '17')
        self.wait('the question', lambda: self.browser.find_element(By.ID, 'dialog')
                  .is_displayed())
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait_status('speed', 'ok')
        second = self.browser.current_window_handle
        self.browser.switch_to.window(first)
        self.wait_text('speedshown', '17')
        self.wait_status('speed', 'ok')
        self.assertEqual(self.text_of('speed', '.result-age'), 'now')
        self.wait('ok 1 s ago', lambda: self.text_of('speed', '.result-age') == '1 s ago', 5)
        # Another page's result is shown, not logged as this page's own.
        self.assertEqual(self.js('return window.qenPanel.writeLog'), own)
        self.shot('operator-result-age')
        self.browser.switch_to.window(second)
        self.browser.close()
        self.browser.switch_to.window(first)

    def tab(self, screen_id):
        def click():
            self.browser.find_element(By.CSS_SELECTOR,
                                      '#tabs button[data-screen="%s"]' % screen_id).click()
            return True
        self.wait('a click on tab %s' % screen_id, click)

    def trend_snapshot(self):
        # The trend drawn now, its gaps, and how many pixels of the line's colour
        # lie before, inside and after the first gap: all from the same drawing.
        return self.js('''drawValue('trend');
            const c = document.querySelector('.widget[data-id="trend"] canvas');
            const gaps = JSON.parse(c.dataset.gaps || '[]');
            const count = (a, b) => {
              [a, b] = [Math.max(0, Math.round(a)), Math.min(c.width, Math.round(b))];
              if (b <= a) return 0;
              const d = c.getContext('2d').getImageData(a, 0, b - a, c.height).data;
              let n = 0;
              for (let i = 0; i < d.length; i += 4) {
                if (Math.abs(d[i] - 0x5b) < 24 && Math.abs(d[i + 1] - 0x8d) < 24 &&
                    Math.abs(d[i + 2] - 0xef) < 24) ++n;
              }
              return n;
            };
            const g = gaps[0] || [0, 0];
            return { gaps, before: count(0, g[0] - 2), inside: count(g[0] + 2, g[1] - 2),
              after: count(g[1] + 2, c.width), width: c.width,
              history: JSON.stringify(window.qenPanel.history.trend.slice(-4)) };''')

    def test_7_a_trend_has_a_time_axis_and_a_gap_where_it_was_not_polled(self):
        self.wait_text('trend', '7')
        canvas = lambda: self.widget('trend').find_element(By.CSS_SELECTOR, 'canvas')
        # One minute: a tick every 10 s, with the time of day.
        ticks = canvas().get_attribute('data-ticks').split()
        self.assertTrue(5 <= len(ticks) <= 6, ticks)
        for t in ticks:
            self.assertRegex(t, r'^\d\d:\d\d:\d0$')
        self.assertEqual(canvas().get_attribute('data-gaps'), '[]')
        # Away on a screen without the trend: D100 is still read, the trend is not.
        self.tab('more')
        self.wait_text('count', '7')
        left = time.monotonic()
        self.wait('2 s on the other screen', lambda: time.monotonic() - left > 2)
        self.tab('ops')
        self.wait_text('trend', '7')
        snap = self.wait('a gap, and the line after it',
                         lambda: (lambda v: v['gaps'] and v['after'] > 0 and v)(
                             self.trend_snapshot()))
        self.assertEqual(len(snap['gaps']), 1, snap)
        x0, x1 = snap['gaps'][0]
        self.assertGreater(x1 - x0, 10, snap)
        self.assertGreater(snap['before'], 0, snap)
        # No value is held through the time nobody polled it.
        self.assertEqual(snap['inside'], 0, snap)
        self.shot('operator-trend-gap')

    def alarms_shown(self):
        return self.js('''return [...document.querySelectorAll('#alarm-list .alarm')].map((e) =>
            [e.dataset.id, e.querySelector('.state').textContent, e.classList.contains('unacked')]);''')

    def acknowledge(self, alarm_id):
        self.browser.find_element(By.CSS_SELECTOR,
                                  '#alarm-list .alarm[data-id="%s"] button.ack' % alarm_id).click()

    def test_8_alarms_in_a_banner_and_a_list_acknowledged_once(self):
        banner = lambda: self.browser.find_element(By.ID, 'alarm-banner').text
        # The conveyor was started in an earlier case: its alarm cleared, unacknowledged;
        # the speed was set above its limit, and that alarm needs no acknowledgement.
        self.wait('the banner', lambda: banner() ==
                  '3 alarms: Press fault (active, not acknowledged)')
        self.browser.find_element(By.ID, 'alarm-toggle').click()
        self.assertEqual(self.alarms_shown(), [
            ['press-fault', 'active, not acknowledged', True],
            ['force-high', 'active, not acknowledged', True],
            ['conveyor-off', 'cleared, not acknowledged', True]])
        self.assertEqual(self.js('return getComputedStyle(document.querySelector('
                                 '\'.alarm[data-id="press-fault"]\')).animationName'), 'unacked')
        self.assertEqual(self.js(LOW_CONTRAST_JS), [])
        self.shot('operator-alarms')
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window('tab')
        self.browser.get(self.panel.url)
        second = self.browser.current_window_handle
        self.wait('the banner on the second page', lambda: banner().startswith('3 alarms'))
        self.browser.switch_to.window(first)
        # Acknowledged and cleared: it leaves the list, on every page, with one notice each.
        self.acknowledge('conveyor-off')
        notice = "'Conveyor stopped' acknowledged by 127.0.0.1"
        self.wait('the notice', lambda: self.browser.find_element(By.ID, 'alarm-msg').text ==
                  notice)
        self.wait('two left', lambda: [a[0] for a in self.alarms_shown()] ==
                  ['press-fault', 'force-high'])
        self.acknowledge('force-high')
        self.wait('acknowledged, still active', lambda: self.alarms_shown()[1] ==
                  ['force-high', 'active, acknowledged by 127.0.0.1', False])
        self.browser.switch_to.window(second)
        self.wait('the second page sees it', lambda: banner() ==
                  '2 alarms: Press fault (active, not acknowledged)')
        self.browser.find_element(By.ID, 'alarm-toggle').click()
        self.wait('the same list', lambda: self.alarms_shown() == [
            ['press-fault', 'active, not acknowledged', True],
            ['force-high', 'active, acknowledged by 127.0.0.1', False]])
        self.assertEqual(self.browser.find_element(By.ID, 'alarm-msg').text,
                         "'Force too high' acknowledged by 127.0.0.1")
        self.browser.close()
        self.browser.switch_to.window(first)
        # A second acknowledgement of the same alarm gets one answer: refused.
        ws = pt.WsClient(self.panel.port)
        try:
            ws.send({'t': 'ack', 'req': 7, 'id': 'force-high'})
            r = ws.until('the answer', lambda m: m['t'] == 'acked')
            self.assertEqual((r['req'], r['ok'], r['text']),
                             (7, False, "alarm 'force-high' waits for no acknowledgement"))
        finally:
            ws.close()
        # An alarm that needs no acknowledgement comes and goes with its value.
        self.enter('speed', '2')
        self.wait('the question', lambda: self.browser.find_element(By.ID, 'dialog')
                  .is_displayed())
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait('speed low', lambda: ['speed-low', 'active', False] in self.alarms_shown())
        self.assertEqual(self.browser.find_elements(
            By.CSS_SELECTOR, '.alarm[data-id="speed-low"] button'), [])
        self.enter('speed', '50')
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait('speed low gone', lambda: 'speed-low' not in
                  [a[0] for a in self.alarms_shown()])
        # The texts in the page's language.
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('zh')
        self.wait('zh text', lambda: banner().startswith('2 alarms: 压机故障'))
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('en')

    def test_9a_the_alarm_history_pages_back(self):
        self.assertEqual(self.browser.find_element(By.ID, 'history-state').text, '')
        # Two events a page, so that "Older" has something to go back to.
        self.js('window.qenPanel.historyPage = 2')
        self.browser.find_element(By.ID, 'history-toggle').click()
        rows = lambda: self.js('''return [...document.querySelectorAll('#history-rows tr')]
            .map((r) => [...r.children].slice(1).map((c) => c.textContent));''')
        self.wait('the newest two', lambda: len(rows()) == 2)
        older = lambda: self.browser.find_element(By.ID, 'history-older')
        while older().is_displayed():
            n = len(rows())
            older().click()
            self.wait('an older page', lambda: len(rows()) > n)
        events = rows()
        # Paged back without a gap or a repeat: newest first, each event once.
        ids = self.js('return [...document.querySelectorAll("#history-rows tr")]'
                      '.map((r) => Number(r.dataset.id))')
        self.assertEqual(ids, sorted(set(ids), reverse=True))
        self.assertEqual(ids, list(range(ids[0], ids[0] - len(ids), -1)))
        for e in (['Conveyor stopped (conveyor-off)', 'acknowledged', '127.0.0.1'],
                  ['Force too high (force-high)', 'acknowledged', '127.0.0.1'],
                  ['Line speed low (speed-low)', 'cleared', ''],
                  ['Press fault (press-fault)', 'raised', '']):
            self.assertIn(e, events)
        # The oldest last: the first raise of the conveyor's alarm, at the panel's start.
        self.assertEqual(events[-1][1], 'raised')
        self.shot('operator-alarm-history')
        self.browser.find_element(By.ID, 'history-toggle').click()

    def test_9b_chinese_text_renders_as_glyphs_not_boxes(self):
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('zh')
        self.wait('zh text', lambda: '压机故障' in self.browser.find_element(
            By.ID, 'alarm-banner').text)
        # In the banner's own font: each character about one em wide (a missing
        # glyph's box is narrower), and no two drawn alike (boxes all are).
        r = self.js('''const e = document.getElementById('alarm-banner');
            const s = getComputedStyle(e);
            const size = parseFloat(s.fontSize);
            const c = document.createElement('canvas');
            c.width = c.height = Math.ceil(size * 2);
            const g = c.getContext('2d', { willReadFrequently: true });
            g.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
            const out = { em: size, widths: [], images: [] };
            for (const ch of '压机故障') {
              out.widths.push(g.measureText(ch).width);
              g.clearRect(0, 0, c.width, c.height);
              g.fillText(ch, 2, size * 1.4);
              out.images.push(c.toDataURL());
            }
            return out;''')
        for w in r['widths']:
            self.assertGreater(w, 0.85 * r['em'], r['widths'])
            self.assertLess(w, 1.15 * r['em'], r['widths'])
        self.assertEqual(len(set(r['images'])), 4)
        self.shot('operator-zh')
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('en')

    def test_9c_the_editor_labels_copies_and_asks_before_they_overlap(self):
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select
        msg = lambda: self.browser.find_element(By.ID, 'prop-msg').text
        self.browser.find_element(By.ID, 'edit-toggle').click()
        self.tab('more')
        self.browser.find_element(By.CSS_SELECTOR, '[data-add="lamp"]').click()
        # Checked while typed, before the field is left.
        field = self.browser.find_element(By.ID, 'prop-address')
        field.clear()
        field.send_keys('D100')
        self.wait('the message while typing',
                  lambda: msg() == "The register and address type isn't match!")
        field.clear()
        field.send_keys('M20')
        self.wait('a good address', lambda: msg() == '')
        label = self.browser.find_element(By.ID, 'prop-label')
        label.send_keys('In 0', Keys.TAB)
        for f, v in (('copies-n', '2'), ('copies-step', '1'), ('copies-dx', '1'),
                     ('copies-dy', '0')):
            e = self.browser.find_element(By.ID, f)
            e.clear()
            e.send_keys(v)
        self.browser.find_element(By.ID, 'copies-go').click()
        self.wait('placed', lambda: self.msg_of('copies-msg').startswith('placed 2'))
        lamps = lambda: self.js('''return [...document.querySelectorAll('#screen .w-lamp')].map(
            (e) => [e.querySelector('.label').textContent, e.querySelector('.addr').textContent,
                    e.style.gridColumn.split(' ')[0], e.style.gridRow.split(' ')[0]]);''')
        self.assertEqual(lamps(), [['In 0', 'M20', '2', '1'], ['In 1', 'M21', '3', '1'],
                                   ['In 2', 'M22', '4', '1']])
        # One to the left would lie over the display: the editor says so and asks.
        self.click('.widget[data-id="lamp1"]')
        for f, v in (('copies-n', '1'), ('copies-dx', '-1')):
            e = self.browser.find_element(By.ID, f)
            e.clear()
            e.send_keys(v)
        self.browser.find_element(By.ID, 'copies-go').click()
        dialog = lambda: self.browser.find_element(By.ID, 'dialog')
        self.wait('the question', lambda: dialog().is_displayed())
        self.assertEqual(self.browser.find_element(By.ID, 'dialog-text').text,
                         "copy 1 (M21) at 0,0 over 'count'. Place it in the next free cells "
                         "instead? (No places none.)")
        self.shot('operator-editor-overlap')
        self.browser.find_element(By.ID, 'dialog-no').click()
        self.assertEqual(len(lamps()), 3)
        self.browser.find_element(By.ID, 'copies-go').click()
        self.wait('the question again', lambda: dialog().is_displayed())
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait('moved', lambda: len(lamps()) == 4)
        self.assertEqual(lamps()[3], ['In 1', 'M21', '1', '2'])
        # A language change checks every widget shown again.
        self.browser.find_element(By.CSS_SELECTOR, '[data-add="display"]').click()
        self.browser.find_element(By.ID, 'prop-address').clear()
        self.browser.find_element(By.ID, 'prop-address').send_keys('D8000', Keys.TAB)
        self.wait('English', lambda: msg() == 'Address Format:dddd, range:0~7999')
        self.click('.widget[data-id="lamp1"]')
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('zh')
        self.click('.widget[data-id="display1"]')
        self.wait('Chinese', lambda: msg() == '地址格式:dddd, 范围:0~7999')
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('en')
        self.browser.find_element(By.ID, 'discard').click()
        self.tab('ops')
        self.wait_text('force', '123.4')

    def click(self, css):
        # The editor redraws the screen when a check comes back: an element
        # found just before may be gone, and was not clicked.
        def once():
            self.browser.find_element(By.CSS_SELECTOR, css).click()
            return True
        self.wait('a click on ' + css, once)

    def msg_of(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def test_9z_alarms_of_a_lost_line_are_unknown_never_cleared(self):
        banner = lambda: self.browser.find_element(By.ID, 'alarm-banner').text
        self.wait('the banner', lambda: banner().startswith('2 alarms: Press fault'))
        self.assertEqual(self.sim.stop(), 0)
        self.wait('unknown', lambda: self.alarms_shown() == [
            ['press-fault', 'unknown: its value is not current, not acknowledged', True],
            ['force-high', 'unknown: its value is not current, acknowledged by 127.0.0.1',
             False]])
        self.wait('the others unknown too', lambda: banner().endswith(
            '2 alarms unknown: their values are not current'))
        self.shot('operator-alarms-unknown')


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
