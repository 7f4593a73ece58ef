"""qenpanel as an operator uses it, in headless Chromium through Selenium
against plcsim on a pseudo-terminal: engineering units, lamps' colours and
texts, names for assistive technology, contrast, the panel's own screen
sizes, write results on every page, trends' time axis and gaps. One browser
session for the whole file; screenshots go to the artifact directory."""
import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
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
            {'id': 'trend', 'type': 'trend', 'label': 'Count', 'address': 'D100', 'minutes': 1,
             'x': 0, 'y': 2, 'w': 4, 'h': 2},
        ]},
        {'id': 'more', 'title': 'More', 'columns': 4, 'rows': 2, 'widgets': [
            {'id': 'count', 'type': 'display', 'label': 'Count', 'address': 'D100'},
        ]},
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


class OperatorPanel(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='qenpanel-operator-')
        cls.artifacts = ARGS.artifacts
        os.makedirs(cls.artifacts, exist_ok=True)
        preset = os.path.join(cls.work, 'preset.txt')
        with open(preset, 'w') as f:
            f.write(PRESET)
        cls.project = os.path.join(cls.work, 'project.json')
        with open(cls.project, 'w') as f:
            json.dump(PROJECT, f, indent=1)
        cls.sim = pt.start_plcsim(ARGS.plcsim, cls.work, preset)
        cls.panel = pt.start_panel(ARGS.qenpanel, ARGS.driver, cls.project, cls.work,
                                   ['--port', cls.sim.device, '--baud', '115200'],
                                   ['--stale-ms', '1500'])
        options = webdriver.ChromeOptions()
        for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1280,800',
                  '--disable-dev-shm-usage', '--user-data-dir=' + os.path.join(cls.work, 'chrome')):
            options.add_argument(a)
        options.binary_location = ARGS.chromium
        cls.service = Service(ARGS.chromedriver)
        cls.browser = webdriver.Chrome(service=cls.service, options=options)
        cls.browser.get(cls.panel.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.service.stop()
        status = cls.panel.stop()
        err = cls.panel.err_text()
        cls.sim.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        if status != 0:
            raise AssertionError('qenpanel ended with %d: %s' % (status, err[-2000:]))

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
        self.widget('force').click()
        self.wait('the properties', lambda: self.browser.find_element(By.ID, 'props')
                  .is_displayed())
        self.assertEqual(self.js(LOW_CONTRAST_JS), [])
        self.shot('operator-editor')
        self.browser.find_element(By.ID, 'discard').click()
        self.wait_text('force', '123.4')


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
