"""qenpanel in a real browser: headless Chromium through Selenium against
plcsim on a pseudo-terminal. Each step leaves a screenshot in the artifact
directory."""
# SPDX-License-Identifier: MIT
import json
import os
import sys
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

import panelTest as pt

ARGS = None

PRESET = """
M0 = 1
D100 = 1234
D110 = 0xF5C3
D111 = 0x4048
D120 = 0x1170
D121 = 1
D20 = 5
D30 = 42
D200 = 4321
M100 = 1
"""

PROJECT = {
    'title': 'Browser test',
    'screens': [
        {'id': 'one', 'title': 'One', 'columns': 8, 'rows': 3, 'widgets': [
            {'id': 'lamp', 'type': 'lamp', 'address': 'M0', 'x': 0, 'y': 0},
            {'id': 'word', 'type': 'display', 'address': 'D100', 'x': 1, 'y': 0},
            {'id': 'float', 'type': 'display', 'address': 'D110', 'format': 'float',
             'decimals': 2, 'x': 2, 'y': 0},
            {'id': 's32', 'type': 'display', 'address': 'D120', 'format': 's32', 'x': 3, 'y': 0},
            {'id': 'trend', 'type': 'trend', 'address': 'D100', 'x': 6, 'y': 0, 'w': 2, 'h': 2},
            {'id': 'tog', 'type': 'toggle', 'address': 'M5', 'x': 0, 'y': 1},
            {'id': 'push', 'type': 'push', 'address': 'M10', 'x': 1, 'y': 1},
            {'id': 'pushed', 'type': 'lamp', 'address': 'M10', 'x': 2, 'y': 1},
            {'id': 'dbit', 'type': 'toggle', 'address': 'D20', 'bit': 3, 'x': 3, 'y': 1},
            {'id': 'entry', 'type': 'entry', 'address': 'D30', 'min': 0, 'max': 500,
             'x': 4, 'y': 1, 'w': 2},
        ]},
        {'id': 'two', 'title': 'Two', 'columns': 8, 'rows': 3, 'widgets': [
            {'id': 'other', 'type': 'display', 'address': 'D200', 'x': 0, 'y': 0},
            {'id': 'otherlamp', 'type': 'lamp', 'address': 'M100', 'x': 1, 'y': 0},
        ]},
        {'id': 'edit', 'title': 'Edit', 'columns': 8, 'rows': 3, 'widgets': [
            {'id': 'seed', 'type': 'lamp', 'address': 'M0', 'x': 0, 'y': 0},
            {'id': 'far', 'type': 'lamp', 'address': 'M7995', 'x': 0, 'y': 1},
        ]},
    ],
}

# Block-read byte addresses of screen two: D200 and the byte holding M100.
SCREEN_TWO_READS = {'4190', '000C'}
D30_WRITE = ('E10', '403C')


class PanelInBrowser(pt.BrowserSession):
    PREFIX = 'qenpanel-browser-'
    PRESET = PRESET
    PROJECT = PROJECT
    WINDOW = (1300, 900)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.log = cls.sim.err_path

    # -- helpers

    def shot(self, name):
        self.browser.execute_script('window.scrollTo(0, 0)')
        self.browser.save_screenshot(os.path.join(self.artifacts, name + '.png'))

    def wait(self, what, condition, timeout=10):
        # The page redraws a screen when it changes, which makes elements found
        # before stale.
        return pt.wait_for(what, condition, timeout, ignore=(StaleElementReferenceException,))

    def widget(self, wid):
        return self.browser.find_element(By.CSS_SELECTOR, '.widget[data-id="%s"]' % wid)

    def text_of(self, wid, part='.value'):
        # One query in the page, so that a redraw cannot fall between two steps.
        return self.browser.execute_script(
            'const e = document.querySelector(arguments[0]); return e ? e.innerText : null',
            '.widget[data-id="%s"] %s' % (wid, part))

    def wait_text(self, wid, expected, part='.value', timeout=10):
        self.wait('%s %s = %r' % (wid, part, expected),
                    lambda: self.text_of(wid, part) == expected, timeout)

    def wait_status(self, wid, state):
        return self.wait('write status %s at %s' % (state, wid),
                           lambda: self.text_of(wid, '.status').startswith(state) and
                           self.text_of(wid, '.status'))

    def write_log(self):
        return self.browser.execute_script('return window.qenPanel.writeLog')

    def tab(self, screen_id):
        # The tabs are drawn again when the view changes (the editor opening):
        # a button found just before may be gone, and was not clicked.
        def click():
            self.browser.find_element(By.CSS_SELECTOR,
                                      '#tabs button[data-screen="%s"]' % screen_id).click()
            return True
        self.wait('a click on tab %s' % screen_id, click)

    def fill(self, element_id, text):
        e = self.browser.find_element(By.ID, element_id)
        e.clear()
        e.send_keys(text)
        return e

    def commit(self, element_id, text):
        # Tab out so that the field's change reaches the editor.
        from selenium.webdriver.common.keys import Keys
        self.fill(element_id, text).send_keys(Keys.TAB)

    def msg(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    # -- the cases, in order: they share one simulator and one panel

    def test_1_shows_preset_values_in_every_viewer(self):
        for wid, text in (('word', '1234'), ('float', '3.14'), ('s32', '70000'),
                          ('trend', '1234')):
            self.wait_text(wid, text)
        self.wait('lamp M0 on', lambda: 'on' in self.widget('lamp').find_element(
            By.CSS_SELECTOR, '.lamp').get_attribute('class'))
        self.assertEqual(self.widget('word').get_attribute('data-stale'), '0')
        self.wait('line ok', lambda: self.browser.find_element(By.ID, 'line').text == 'line ok')
        self.shot('screen-one')
        # A second viewer sees the same values.
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window('tab')
        self.browser.get(self.panel.url)
        self.wait_text('word', '1234')
        self.wait_text('s32', '70000')
        self.browser.close()
        self.browser.switch_to.window(first)

    def test_2_writes_land_and_show_ok_once(self):
        self.widget('tog').find_element(By.CSS_SELECTOR, 'button').click()
        self.wait_status('tog', 'ok')
        self.wait_text('tog', 'ON', 'button')

        button = self.widget('push').find_element(By.CSS_SELECTOR, 'button')
        ActionChains(self.browser).click_and_hold(button).perform()
        self.wait_status('push', 'ok')
        self.wait('M10 on while held', lambda: 'on' in self.widget('pushed').find_element(
            By.CSS_SELECTOR, '.lamp').get_attribute('class'))
        ActionChains(self.browser).release(button).perform()
        self.wait('M10 off after release', lambda: 'on' not in self.widget('pushed').find_element(
            By.CSS_SELECTOR, '.lamp').get_attribute('class'))

        self.widget('dbit').find_element(By.CSS_SELECTOR, 'button').click()
        self.wait_status('dbit', 'ok')
        self.wait_text('dbit', 'ON', 'button')

        entry = self.widget('entry')
        entry.find_element(By.CSS_SELECTOR, 'input').send_keys('321')
        entry.find_element(By.CSS_SELECTOR, 'button').click()
        self.wait_status('entry', 'ok')
        self.wait_text('entry', '321')
        self.shot('screen-one-after-writes')

        log = self.write_log()
        by_req = {}
        for e in log:
            by_req.setdefault(e['req'], []).append(e['state'])
        # toggle, press, release, word-bit toggle, entry: pending then ok, once each.
        self.assertEqual(len(by_req), 5, log)
        for req, states in by_req.items():
            self.assertEqual(states, ['pending', 'ok'], log)
        frames = pt.log_frames(self.log)
        self.assertIn(('E7', '0A00'), frames)  # M10 on
        self.assertIn(('E8', '0A00'), frames)  # M10 off
        self.assertLess(frames.index(('E7', '0A00')), frames.index(('E8', '0A00')))

    def test_2b_a_push_button_is_held_from_the_keyboard(self):
        from selenium.webdriver.common.keys import Keys
        lamp = lambda: self.widget('pushed').find_element(By.CSS_SELECTOR, '.lamp')
        for key in (Keys.SPACE, Keys.ENTER):
            with self.subTest(key=repr(key)):
                button = self.widget('push').find_element(By.CSS_SELECTOR, 'button')
                self.browser.execute_script('arguments[0].focus()', button)
                ActionChains(self.browser).key_down(key).perform()
                self.wait('M10 on while the key is held', lambda: 'on' in
                          lamp().get_attribute('class'))
                # A repeated key press is no second press.
                ActionChains(self.browser).key_down(key).perform()
                ActionChains(self.browser).key_up(key).perform()
                self.wait('M10 off once the key is let go', lambda: 'on' not in
                          lamp().get_attribute('class'))
        frames = [f for f in pt.log_frames(self.log) if f[1] == '0A00']
        self.assertEqual(frames[-4:], [('E7', '0A00'), ('E8', '0A00')] * 2)

    def test_3_out_of_range_entry_is_refused_and_writes_nothing(self):
        writes_before = pt.log_frames(self.log).count(D30_WRITE)
        entry = self.widget('entry')
        field = entry.find_element(By.CSS_SELECTOR, 'input')
        field.clear()
        field.send_keys('501')
        entry.find_element(By.CSS_SELECTOR, 'button').click()
        text = self.wait_status('entry', 'refused')
        self.assertEqual(text, 'refused: 501 is above the highest value, 500')
        states = [e['state'] for e in self.write_log() if e['id'] == 'entry']
        self.assertEqual(states[-1:], ['refused'])
        self.assertEqual(states.count('refused'), 1)
        # Several more read cycles go by with no write to D30.
        n = len(pt.log_frames(self.log))
        self.wait('more exchanges', lambda: len(pt.log_frames(self.log)) > n + 20)
        self.assertEqual(pt.log_frames(self.log).count(D30_WRITE), writes_before)
        self.assertEqual(self.text_of('entry'), '321')
        self.shot('screen-one-refused')

    def test_4_switching_screens_polls_only_the_new_screen(self):
        self.tab('two')
        self.wait_text('other', '4321')
        mark = len(pt.log_frames(self.log))
        self.wait('20 exchanges on screen two', lambda: len(pt.log_frames(self.log)) > mark + 20)
        polled = {a for c, a in pt.log_frames(self.log)[mark:] if c == 'E00'}
        self.assertEqual(polled, SCREEN_TWO_READS)
        self.shot('screen-two')
        self.tab('one')
        self.wait_text('word', '1234')

    def test_5_editor_checks_addresses_and_lays_out_copies(self):
        with open(self.project, 'rb') as f:
            saved_before = f.read()
        self.browser.find_element(By.ID, 'edit-toggle').click()
        self.tab('edit')
        self.browser.find_element(By.CSS_SELECTOR, '[data-add="display"]').click()
        self.commit('prop-address', 'D8000')
        self.wait('English range message',
                    lambda: self.msg('prop-msg') == 'Address Format:dddd, range:0~7999')
        self.shot('editor-rejects-d8000-en')
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('zh')
        self.wait('Chinese range message',
                    lambda: self.msg('prop-msg') == '地址格式:dddd, 范围:0~7999')
        self.shot('editor-rejects-d8000-zh')
        Select(self.browser.find_element(By.ID, 'lang')).select_by_value('en')

        # Saving with the refused address saves nothing.
        self.browser.find_element(By.ID, 'save').click()
        self.wait('save refused', lambda: 'D8000' in self.msg('save-msg'))
        self.assertIn("screen 'edit' widget 'display1' (D8000): Address Format:dddd, range:0~7999",
                      self.msg('save-msg'))
        with open(self.project, 'rb') as f:
            self.assertEqual(f.read(), saved_before)
        self.browser.find_element(By.ID, 'remove').click()

        # Seven copies of the M0 lamp, one column apart: M0 to M7.
        self.widget('seed').click()
        for field, value in (('copies-n', '7'), ('copies-step', '1'), ('copies-dx', '1'),
                             ('copies-dy', '0')):
            self.fill(field, value)
        self.browser.find_element(By.ID, 'copies-go').click()
        self.wait('copies placed', lambda: self.msg('copies-msg').startswith('placed 7'))
        addresses = [e.text for e in self.browser.find_elements(
            By.CSS_SELECTOR, '#screen .w-lamp .addr')]
        self.assertEqual(sorted(addresses), sorted(['M%d' % i for i in range(8)] + ['M7995']))

        # Copies past the area's end bring the driver's prompt; "No" places none.
        self.widget('far').click()
        self.fill('copies-n', '7')
        self.browser.find_element(By.ID, 'copies-go').click()
        self.wait('prompt', lambda: self.browser.find_element(By.ID, 'dialog').is_displayed())
        self.assertEqual(self.msg('dialog-text'), 'Copy has exceeded the maximum limit of the '
                         'address, and whether to continue copying?')
        self.shot('editor-copies-prompt')
        self.browser.find_element(By.ID, 'dialog-no').click()
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, '#screen .w-lamp')), 9)
        self.shot('editor-eight-lamps')

        self.browser.find_element(By.ID, 'save').click()
        self.wait('saved', lambda: self.msg('save-msg').startswith('saved'))
        with open(self.project) as f:
            saved = json.load(f)
        edit = [s for s in saved['screens'] if s['id'] == 'edit'][0]
        self.assertEqual(sorted(w['address'] for w in edit['widgets']),
                         sorted(['M%d' % i for i in range(8)] + ['M7995']))
        self.assertEqual([(w['x'], w['y']) for w in edit['widgets'] if w['address'] == 'M7'],
                         [(7, 0)])

    def test_5b_reload_shows_the_file_and_save_asks_before_overwriting(self):
        # A hand edit: one more lamp on screen "edit".
        with open(self.project) as f:
            on_disk = json.load(f)
        edit = [s for s in on_disk['screens'] if s['id'] == 'edit'][0]
        edit['widgets'].append({'id': 'byhand', 'type': 'lamp', 'address': 'M42', 'x': 7,
                                'y': 2})
        with open(self.project, 'w') as f:
            json.dump(on_disk, f)
        self.browser.find_element(By.ID, 'reload').click()
        self.wait('reloaded', lambda: self.msg('save-msg').startswith('reloaded'))
        self.wait('the hand-made lamp in the editor at once', lambda: self.browser.find_elements(
            By.CSS_SELECTOR, '#screen .widget[data-id="byhand"]'))
        # Another hand edit while the editor has a draft: Save asks first.
        edit['widgets'].append({'id': 'byhand2', 'type': 'lamp', 'address': 'M43', 'x': 6,
                                'y': 2})
        with open(self.project, 'w') as f:
            json.dump(on_disk, f)
        with open(self.project, 'rb') as f:
            hand_made = f.read()
        self.widget('byhand').click()
        self.browser.find_element(By.ID, 'remove').click()
        self.browser.find_element(By.ID, 'save').click()
        self.wait('the overwrite question', lambda: self.browser.find_element(
            By.ID, 'dialog').is_displayed())
        self.assertIn('project.json changed on disk since this draft was loaded',
                      self.msg('dialog-text'))
        self.shot('editor-save-conflict')
        self.browser.find_element(By.ID, 'dialog-no').click()
        with open(self.project, 'rb') as f:
            self.assertEqual(f.read(), hand_made)
        self.browser.find_element(By.ID, 'save').click()
        self.wait('the overwrite question again', lambda: self.browser.find_element(
            By.ID, 'dialog').is_displayed())
        self.browser.find_element(By.ID, 'dialog-yes').click()
        self.wait('saved', lambda: self.msg('save-msg').startswith('saved'))
        with open(self.project) as f:
            saved = json.load(f)
        ids = [w['id'] for s in saved['screens'] for w in s['widgets']]
        self.assertNotIn('byhand', ids)
        self.assertNotIn('byhand2', ids)
        # Saved by this page: the next save needs no question.
        self.browser.find_element(By.ID, 'save').click()
        self.wait('saved without asking', lambda: self.msg('save-msg').startswith('saved') and
                  not self.browser.find_element(By.ID, 'dialog').is_displayed())

    def test_6_a_file_that_fails_to_load_leaves_the_running_project(self):
        with open(self.project) as f:
            good = f.read()
        broken = json.loads(good)
        broken['screens'][1]['widgets'][0]['address'] = 'D8000'
        with open(self.project, 'w') as f:
            json.dump(broken, f)
        self.browser.find_element(By.ID, 'reload').click()
        self.wait('load error', lambda: 'D8000' in self.msg('save-msg'))
        self.assertEqual(self.msg('save-msg'), self.project + ": screen 'two' widget 'other' "
                         "(D8000): Address Format:dddd, range:0~7999")
        self.shot('editor-load-error')
        self.browser.find_element(By.ID, 'edit-toggle').click()
        self.tab('two')
        self.wait_text('other', '4321')
        with open(self.project, 'w') as f:
            f.write(good)

    def test_7_killing_the_simulator_draws_values_stale(self):
        self.tab('one')
        self.wait_text('word', '1234')
        self.assertEqual(self.sim.stop(), 0)
        for wid in ('lamp', 'word', 'float', 's32', 'trend', 'tog', 'dbit', 'entry'):
            self.wait(wid + ' stale', lambda: self.widget(wid).get_attribute('data-stale') == '1')
        self.wait('age shown', lambda: self.text_of('word', '.age').startswith('stale, '))
        # A line of a port is opened again and again, and shown lost meanwhile.
        self.wait('the line lost', lambda: self.browser.find_element(By.ID, 'line').text.startswith(
            'line lost: '))
        self.shot('screen-one-stale')
        # A toggle does not write the opposite of a value that is not current.
        writes = len(self.write_log())
        self.widget('tog').find_element(By.CSS_SELECTOR, 'button').click()
        self.assertEqual(self.wait_status('tog', 'refused'),
                         'refused: the value shown is not current')
        self.assertEqual([e['state'] for e in self.write_log()[writes:]], ['refused'])
        dump = pt.read_dump(self.sim.dump_path)
        self.assertEqual(dump.get('M5'), 1)
        self.assertEqual(dump.get('D30'), 321)
        self.assertEqual(dump.get('D20'), 13)  # bit 3 set, bits 0 and 2 kept
        self.assertNotIn('M10', dump)  # released

    def test_8_the_page_raised_no_script_error(self):
        errors = [e for e in self.browser.get_log('browser') if e['source'] == 'javascript']
        self.assertEqual(errors, [])


if __name__ == '__main__':
    pt.run_tests(sys.modules[__name__])
